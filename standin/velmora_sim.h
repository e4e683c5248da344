/* Test controls of the stand-in libvelmora_smi: fleet size, forced statuses,
 * delays, output patches and a record of every native call. Usable from C and C++. */
#ifndef VELMORA_SIM_H
#define VELMORA_SIM_H

#include <stdint.h>

#if defined(__GNUC__)
#define VELMORA_SIM_API __attribute__((visibility("default")))
#else
#define VELMORA_SIM_API
#endif

/* Every handle; also the key of the functions that take no handle
 * (init, get_driver_info, get_device_handles, get_disabled_devices,
 * get_device_handle_by_bdf). */
#define VELMORA_SIM_ANY 0xFFFFFFFFu

/* Call times are kept for the first this-many calls of each (function, handle)
 * key after a reset; later calls are still counted but get no time entry. */
#define VELMORA_SIM_CALL_TIMES_CAP 4096u

/* Largest fleet that velmora_sim_set_device_count accepts. */
#define VELMORA_SIM_MAX_DEVICES 64u

#ifdef __cplusplus
extern "C" {
#endif

/* `function` is always the full native name, e.g. "velmora_smi_get_device_info".
 * For the two-device functions the handle is the first device's. Setters return
 * 0, or -1 for an unknown function name or an argument out of range. */

/* Default fleet of 4 cards without device nodes (for every process of the
 * fleet: it is shared, see velmora_sim_join_fleet), and in this process no
 * statuses, delays, patches, pending loss of initialisation, call records or
 * broken scenario; the library is not initialised. */
VELMORA_SIM_API void velmora_sim_reset(void);

/* Resizes the fleet to `count` cards (0 to 64) and enables all of them. */
VELMORA_SIM_API int velmora_sim_set_device_count(uint32_t count);

/* Native handle of card `index`, or 0xFFFFFFFF when there is no such card. */
VELMORA_SIM_API uint32_t velmora_sim_handle(uint32_t index);

/* From now on the function returns `status` for `handle` without writing its
 * output; status 0 removes the override. */
VELMORA_SIM_API int velmora_sim_set_status(const char *function, uint32_t handle, uint32_t status);

/* The next `calls` calls of the function on `handle` behave normally and every
 * later one returns `status`. For VELMORA_SIM_ANY the calls are counted across
 * all handles. A later setting for the same key replaces this one. */
VELMORA_SIM_API int velmora_sim_set_status_after(const char *function, uint32_t handle, uint32_t status,
                                                 uint64_t calls);

/* The function sleeps `micros` microseconds on entry; 0 removes the delay.
 * A handle-specific delay takes precedence over one set for VELMORA_SIM_ANY. */
VELMORA_SIM_API int velmora_sim_set_delay(const char *function, uint32_t handle, uint32_t micros);

/* After a successful call, `length` bytes at `offset` of the output are replaced
 * by `bytes`. Patches last until reset and are applied in the order they were
 * set. -1 when offset + length exceeds the output's size or the function has no
 * output. */
VELMORA_SIM_API int velmora_sim_patch(const char *function, uint32_t handle, uint32_t offset, const void *bytes,
                                      uint32_t length);

/* Calls made since the last reset; VELMORA_SIM_ANY sums over all handles.
 * 0 for an unknown function. */
VELMORA_SIM_API uint64_t velmora_sim_call_count(const char *function, uint32_t handle);

/* Writes up to `capacity` start times (steady clock, nanoseconds), oldest first,
 * and returns the number of calls made; `out_ns` may be NULL to get the count
 * only. Only the first VELMORA_SIM_CALL_TIMES_CAP calls of each key have a
 * time, so fewer entries than the returned count may be written. */
VELMORA_SIM_API uint32_t velmora_sim_call_times(const char *function, uint32_t handle, uint64_t *out_ns,
                                                uint32_t capacity);

/* Disables card `handle` as velmora_smi_disable_device does, whether or not the
 * library is initialised; disabling a disabled card succeeds. -1 when the handle
 * is not a card of the fleet. */
VELMORA_SIM_API int velmora_sim_disable(uint32_t handle);

/* The device file of card `handle` becomes `path`, an absolute path of at most
 * 255 bytes (NULL or "" removes it): velmora_smi_get_device_files then reports
 * that one file for all of the card's cores, and velmora_smi_init opens it for
 * reading and writing and keeps it open until the next init or reset. While
 * the last init could not open it, every call on the card answers 4 (device
 * not found) when the path is absent, 8 (permission denied) when it may not be
 * opened, 7 (I/O error) for any other failure. Takes effect at the next init;
 * lasts until reset, whatever the fleet's size. -1 when the handle is not a
 * card of the fleet or the path is not absolute or too long. */
VELMORA_SIM_API int velmora_sim_set_device_node(uint32_t handle, const char *path);

/* This process leaves its fleet for the fleet `name` (1 to 64 of A-Z a-z 0-9
 * . _ -, not starting with a dot), as if it had been started with
 * VELMORA_SIM_FLEET=name and no scenario; a fleet not made yet is made at its
 * default. The library is left uninitialised. -1 for an invalid name, or when
 * the fleet cannot be shared (the process then has a fleet of its own). */
VELMORA_SIM_API int velmora_sim_join_fleet(const char *name);

/* Copies the path of the file holding the fleet in use into `out`, NUL-terminated
 * and cut to `capacity`; returns its full length, 0 for a fleet of this process's
 * own. Removing the file starts the fleet afresh for processes that join later. */
VELMORA_SIM_API uint32_t velmora_sim_fleet_file(char *out, uint32_t capacity);

/* After `calls` further calls, the library loses its initialisation, as after
 * a driver reload: every call but velmora_smi_init answers 15 (uninitialized)
 * until velmora_smi_init is called again. Calls of velmora_smi_init are not
 * counted; a later setting replaces this one. */
VELMORA_SIM_API void velmora_sim_uninit_after(uint64_t calls);

/* Reads the scenario file at `path` and applies it on top of the current
 * settings, as the matching controls would, in file order:
 *
 *     devices N                                  fleet size, 0 to 64 (enables every card)
 *     status FUNCTION CARD STATUS [after CALLS]  velmora_sim_set_status[_after]
 *     delay FUNCTION CARD MICROS                 velmora_sim_set_delay
 *     patch FUNCTION CARD OFFSET HEXBYTES        velmora_sim_patch, e.g. 0a00ff
 *     disable CARD                               velmora_sim_disable
 *     device-node CARD PATH                      velmora_sim_set_device_node
 *     uninit after CALLS                         velmora_sim_uninit_after
 *
 * FUNCTION is a native name with or without the "velmora_smi_" prefix, CARD a
 * card index below the fleet size in effect at that line, or "*" for every card;
 * numbers are decimal or 0x-prefixed hex; "#" starts a comment. Only a regular
 * file is read (a FIFO, a device or a directory cannot be); a file larger than
 * 16 MiB, or with a NUL byte, is malformed. The whole file is checked first: on
 * any error nothing is applied, one line naming the file, the line and the
 * problem goes to standard error, and -1 is returned. While the last scenario
 * given is broken, velmora_smi_init returns 12 (parse error) for a malformed
 * file or 7 (I/O error) for one that could not be read; a scenario that
 * loads, or velmora_sim_reset, ends that. The environment variable
 * VELMORA_SIM_SCENARIO names a scenario applied once when the library is loaded. */
VELMORA_SIM_API int velmora_sim_load_scenario(const char *path);

/* Copies the message of the broken scenario (the line written to standard
 * error) into `out`, NUL-terminated and cut to `capacity`; returns its full
 * length, 0 when no scenario is broken. `out` may be NULL to get the length. */
VELMORA_SIM_API uint32_t velmora_sim_scenario_error(char *out, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_SIM_H */
