#ifndef POST_CUE_POINT_POST_CUE_POINT_H
#define POST_CUE_POINT_POST_CUE_POINT_H

// The whole program: returns the process exit status.
int post_cue_point_main(int argc, char **argv);

#endif
