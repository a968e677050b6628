/* The operations of the platform's event library (libevent2.so) that
 * post_cue_point calls. Handles are opaque; the library owns their layout. */
#ifndef PLATFORM_EVENT_LIBRARY_H
#define PLATFORM_EVENT_LIBRARY_H

#include <glib.h>
#include <stdint.h> // NOLINT(modernize-deprecated-headers): a C header too

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventProducer EventProducer;
typedef struct EventConsumer EventConsumer;
typedef struct EventDeclaration EventDeclaration;
typedef struct Event Event;
typedef struct SubscribeExpression SubscribeExpression;

/* The library's record may be longer; only the flag at bytes 8 to 11 is
 * part of the contract. */
typedef struct EventProducerState {
  uint8_t reserved[8];
  uint32_t state_flag; /* non-zero: events may be sent */
} EventProducerState;

typedef void (*EventProducerStateCallback)(const EventProducerState *state, void *user_data);
/* The callback owns the event and releases it with event_free. */
typedef void (*EventConsumerCallback)(Event *event, void *user_data);

EventProducer *event_producer_new_full(const char *name, EventProducerStateCallback on_state,
                                       void *user_data, GMainLoop *loop);
void event_producer_free(EventProducer *producer);

uint32_t event_producer_declare(EventProducer *producer, EventDeclaration *declaration);
Event *event_producer_prepare_event(EventProducer *producer, uint32_t declaration_id);
int32_t event_producer_send_event(EventProducer *producer, Event *event, uint64_t flags);

EventDeclaration *event_declaration_new(int32_t kind);
int32_t event_declaration_add_key_value(EventDeclaration *declaration, const char *key,
                                        const char *value, int32_t value_type);
void event_declaration_free(EventDeclaration *declaration, uint32_t declaration_id);

void event_free(Event *event);

EventConsumer *event_consumer_new(const char *name, EventProducer *producer);
int32_t event_consumer_subscribe(EventConsumer *consumer, SubscribeExpression *expression,
                                 EventConsumerCallback on_event, void *user_data);
void event_consumer_free(EventConsumer *consumer);

SubscribeExpression *subscribe_expression_new(void);
int32_t subscribe_expression_add_key_value(SubscribeExpression *expression, const char *key,
                                           const char *value);
void subscribe_expression_free(SubscribeExpression *expression);

#ifdef __cplusplus
}
#endif

#endif
