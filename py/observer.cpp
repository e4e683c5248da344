// The Python classes ObserverOpt and Observer, and the functions that create
// them. Each Observer owns its scheduler; releasing it shuts the scheduler
// down (waiting for its threads) before the engine goes.
#include <cerrno>
#include <mutex>
#include <system_error>

#include "py/binding/args.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"
#include "py/error.hpp"
#include "scheduler/scheduler.hpp"

namespace py {

namespace {

// The devices of a `devices` argument, in order; nullopt with an exception set.
std::optional<std::vector<smi::Device>> devices_argument(PyObject *object) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "argument 'devices': a 'str' cannot be taken as a list of devices");
        return std::nullopt;
    }
    if (!PySequence_Check(object)) {
        raise_conversion_error("devices", object, "Sequence");
        return std::nullopt;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) {
        prefix_type_error("devices");
        return std::nullopt;
    }
    std::vector<smi::Device> devices;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        const smi::Device *device = device_argument(item.get(), "devices");
        if (device == nullptr)
            return std::nullopt;
        devices.push_back(*device);
    }
    if (PyErr_Occurred()) {
        prefix_type_error("devices");
        return std::nullopt;
    }
    return devices;
}

Ref set_devices(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    if (!bound.bind("ObserverOpt.set_devices", {"devices"}, args, nargs, kwnames))
        return Ref();
    auto devices = devices_argument(bound[0]);
    if (!devices)
        return Ref();
    unbox<smi::ObserverOpt>(self).set_devices(std::move(*devices));
    return none();
}

Ref set_interval(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    if (!bound.bind("ObserverOpt.set_interval", {"interval"}, args, nargs, kwnames))
        return Ref();
    const auto interval = u32_argument(bound[0], "interval");
    if (!interval)
        return Ref();
    unbox<smi::ObserverOpt>(self).set_interval(*interval);
    return none();
}

PyMethodDef observer_opt_methods[] = {
    fastcall<set_devices>("set_devices", "set_devices($self, devices)\n--\n\n:return: None\n:rtype: None"),
    fastcall<set_interval>("set_interval", "set_interval($self, interval)\n--\n\n:return: None\n:rtype: None"),
    kMethodsEnd,
};
ValueClass<smi::ObserverOpt> observer_opt("builtins.ObserverOpt", nullptr, observer_opt_methods);

// The schedulers of live observers. An observer that the interpreter never
// releases (one held by a daemon thread, say) would otherwise go on sampling
// while the process runs its static destructors, the native library's among
// them: the interpreter's exit hook shuts every one down before that.
class LiveSchedulers {
public:
    static void add(sched::Scheduler *scheduler) {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.hooked)
            r.hooked = Py_AtExit(shutdown_all) == 0;
        r.schedulers.push_back(scheduler);
    }

    static void remove(sched::Scheduler *scheduler) {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        std::erase(r.schedulers, scheduler);
    }

private:
    struct Registry {
        std::mutex mutex;
        std::vector<sched::Scheduler *> schedulers;  // guarded by mutex
        bool hooked = false;                         // guarded by mutex
    };

    // Never destroyed: the exit hook runs after static destructors may have begun.
    static Registry &registry() {
        static Registry *r = new Registry;
        return *r;
    }

    // Runs after the interpreter has finalised; touches no Python object.
    static void shutdown_all() noexcept {
        try {
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            for (sched::Scheduler *scheduler : r.schedulers)
                scheduler->shutdown();
        } catch (const std::exception &e) {
            smi::report_internal_failure(std::string("observer shutdown at exit failed: ") + e.what());
        }
    }
};

// The scheduler and the engine of one Python Observer, torn down in that order.
class ObserverState {
public:
    ObserverState(std::unique_ptr<sched::Scheduler> scheduler, std::unique_ptr<smi::Observer> engine)
        : scheduler_(std::move(scheduler)), engine_(std::move(engine)) {
        LiveSchedulers::add(scheduler_.get());
    }
    ObserverState(ObserverState &&) = default;
    ~ObserverState() {
        if (scheduler_) {
            try {
                LiveSchedulers::remove(scheduler_.get());
                scheduler_->shutdown();
            } catch (const std::exception &e) {
                // A lock or join that fails leaves the threads running; they
                // never touch the interpreter, so the release goes on.
                smi::report_internal_failure(std::string("observer shutdown failed: ") + e.what());
            }
        }
        engine_.reset();
    }

    const smi::Observer &engine() const { return *engine_; }

private:
    std::unique_ptr<sched::Scheduler> scheduler_;
    std::unique_ptr<smi::Observer> engine_;
};

Ref get_core_utilization(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    if (!bound.bind("Observer.get_core_utilization", {"device"}, args, nargs, kwnames))
        return Ref();
    const smi::Device *device = device_argument(bound[0], "device");
    if (device == nullptr)
        return Ref();
    return convert(unbox<ObserverState>(self).engine().get_core_utilization(*device),
                   [](const std::vector<smi::CoreUtilization> &u) { return list_of(u, make_core_utilization); });
}

PyMethodDef observer_methods[] = {
    fastcall<get_core_utilization>(
        "get_core_utilization",
        "get_core_utilization($self, device)\n--\n\n:return: Returns an information about the utilization of cores.\n:rtype: List[:class:`~velmora_smi_py.CoreUtilization`]"),
    kMethodsEnd,
};
ValueClass<ObserverState> observer("builtins.Observer",
                                   "Abstraction for observing the performance of Velmora NPU devices.",
                                   observer_methods);

// A started scheduler; null with the matching OSError set when no thread can start.
std::unique_ptr<sched::Scheduler> new_scheduler() {
    try {
        return std::make_unique<sched::Scheduler>();
    } catch (const std::system_error &e) {
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
}

// Creates the engine with `create` on a fresh scheduler, as a Python Observer.
template <class Create>
Ref new_observer(Create create) {
    auto scheduler = new_scheduler();
    if (!scheduler)
        return Ref();
    auto engine = create(*scheduler);
    if (!engine) {
        scheduler->shutdown();
        return to_py_err(engine.error());
    }
    return observer.make(ObserverState(std::move(scheduler), std::move(engine).value()));
}
}  // namespace

PythonClass &kObserverOptClass = observer_opt;
PythonClass &kObserverClass = observer;

Ref create_observer_option(PyObject *) {
    return convert(smi::ObserverOpt::create(),
                   [](smi::ObserverOpt &&opt) { return observer_opt.make(std::move(opt)); });
}

Ref create_default_observer(PyObject *) {
    return new_observer([](sched::Scheduler &scheduler) { return smi::Observer::create(scheduler); });
}

Ref create_observer_with_opt(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Arguments<1> bound;
    if (!bound.bind("create_observer_with_opt", {"opt"}, args, nargs, kwnames))
        return Ref();
    if (!observer_opt.is_instance(bound[0])) {
        if (!PyErr_Occurred())
            raise_conversion_error("opt", bound[0], "ObserverOpt");
        return Ref();
    }
    const smi::ObserverOpt options = unbox<smi::ObserverOpt>(bound[0]);
    return new_observer(
        [&](sched::Scheduler &scheduler) { return smi::Observer::create_with_opt(scheduler, options); });
}

}  // namespace py
