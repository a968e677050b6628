/* The operation of the platform's GLib utility library (libglib-utils.so)
 * that post_cue_point calls. */
#ifndef PLATFORM_GLIB_UTILS_H
#define PLATFORM_GLIB_UTILS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Names the calling thread as the one that will run the default main
 * context; call it before creating the main loop. */
void command_source_register_mainloop_thread(void);

#ifdef __cplusplus
}
#endif

#endif
