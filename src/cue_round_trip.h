// The run record and the round trip's set-up and tear-down, for the entry.
#ifndef POST_CUE_POINT_CUE_ROUND_TRIP_H
#define POST_CUE_POINT_CUE_ROUND_TRIP_H

#include <glib.h>
#include <platform/event_library.h>

#include <cstdint>

// The one record of a run; every callback gets it as its user data.
struct RunContext {
  GMainLoop *loop;
  EventProducer *producer;
  EventConsumer *consumer;
  uint32_t declaration_id;
  SubscribeExpression *subscription;
  int32_t exit_status;
};

// Needs run->loop set and not yet running. cuepoint must outlive the run.
void round_trip_setup(RunContext *run, const char *cuepoint);
void round_trip_teardown(RunContext *run);

#endif
