// The cue round trip on the event library: producer, consumer, subscription
// and declaration, the send after each state report that allows it, and the
// echo that ends the run. No result of the event library is tested: a run
// that cannot succeed ends by its deadline, with status 1.
#include "cue_round_trip.h"

#include <cstddef>

static_assert(offsetof(EventProducerState, state_flag) == 8,
              "the state flag is the word at bytes 8 to 11");

static gboolean send_cue(gpointer user_data)
{
  auto *run = static_cast<RunContext *>(user_data);

  Event *cue = event_producer_prepare_event(run->producer, run->declaration_id);
  (void)event_producer_send_event(run->producer, cue, 0);
  event_free(cue);
  return G_SOURCE_REMOVE;
}

// Every report with the flag set sends once more; nothing remembers an
// earlier send, so a producer that comes back later is served again.
static void on_producer_state(const EventProducerState *state, void *user_data)
{
  if (state->state_flag == 0)
    return;
  (void)g_timeout_add(500, send_cue, user_data);
}

// Delivery through the subscription is the whole test: the event is not read.
static void on_cue_received(Event *event, void *user_data)
{
  auto *run = static_cast<RunContext *>(user_data);

  event_free(event);
  run->exit_status = 0;
  g_main_loop_quit(run->loop);
}

void round_trip_setup(RunContext *run, const char *cuepoint)
{
  run->producer = event_producer_new_full("PostCue", on_producer_state, run, run->loop);
  run->consumer = event_consumer_new("PostCue", run->producer);

  // Subscribe before declaring, so the consumer already stands when the
  // first cue can go out.
  run->subscription = subscribe_expression_new();
  (void)subscribe_expression_add_key_value(run->subscription, "cuepoint", cuepoint);
  (void)event_consumer_subscribe(run->consumer, run->subscription, on_cue_received, run);

  // 1 and 4 are the declaration kind and value type the event library expects.
  EventDeclaration *declaration = event_declaration_new(1);
  (void)event_declaration_add_key_value(declaration, "cuepoint", cuepoint, 4);
  run->declaration_id = event_producer_declare(run->producer, declaration);
  event_declaration_free(declaration, run->declaration_id);
}

// The expression goes last: the consumer may hold on to it until freed.
void round_trip_teardown(RunContext *run)
{
  event_consumer_free(run->consumer);
  event_producer_free(run->producer);
  subscribe_expression_free(run->subscription);
}
