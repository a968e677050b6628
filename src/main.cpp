/*
 * Hands the command line to post_cue_point_main and returns its status.
 */
#include "post_cue_point.h"

int main(int argc, char **argv)
{
  return post_cue_point_main(argc, argv);
}
