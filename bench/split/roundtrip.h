/* The limits' round trip behind a small C API: as two shared libraries, the
 * shape the tool's platform libraries have, for the fair limit; compiled
 * into one binary for the single-binary limit. The benchmark can so tell the
 * cost of the split from that of the round trip. */
#ifndef BENCH_ROUNDTRIP_H
#define BENCH_ROUNDTRIP_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RoundTripBus RoundTripBus;
typedef void (*RoundTripCallback)(void *user_data);

/* libbench-roundtrip.so: one sd-bus connection to DBUS_SESSION_BUS_ADDRESS
 * on the loop's context; on_ready once Hello is answered. */
RoundTripBus *round_trip_bus_new(GMainLoop *loop, RoundTripCallback on_ready, void *user_data);
void round_trip_bus_subscribe(RoundTripBus *self, const char *value, RoundTripCallback on_event,
                              void *user_data);
void round_trip_bus_send(RoundTripBus *self, const char *value);
void round_trip_bus_free(RoundTripBus *self);

/* libbench-utils.so */
void round_trip_register_thread(void);

#ifdef __cplusplus
}
#endif

#endif
