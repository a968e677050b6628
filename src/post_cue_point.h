#ifndef POST_CUE_POINT_POST_CUE_POINT_H
#define POST_CUE_POINT_POST_CUE_POINT_H

// The whole program, as the process's entry: returns its exit status. Call
// it once per process: it leaves its timers on the default main context,
// pointing at a record it has freed, because the process ends right after.
int post_cue_point_main(int argc, char **argv);

#endif
