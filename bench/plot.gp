# Distribution of whole-process wall times: the tool's success path against
# its two limits and the bare GDBus client. Usage: gnuplot -e "data='walls.dat'; out='wall.png'" bench/plot.gp
set terminal pngcairo size 800,480 font "sans,11"
set output out
set termoption noenhanced
set title "post_cue_point success path against its limits (cumulative share of runs)"
set xlabel "whole-process wall time (ms)"
set ylabel "share of runs at or below"
set yrange [0:1]
set key bottom right
set grid
plot data using 1:(1.0) smooth cnormal with steps lw 2 title "single-binary limit: sd-bus + GLib client", \
     data using 4:(1.0) smooth cnormal with steps lw 2 title "fair limit: the same, split into three objects", \
     data using 2:(1.0) smooth cnormal with steps lw 2 title "bare GDBus client + 500 ms", \
     data using 3:(1.0) smooth cnormal with steps lw 2 title "post_cue_point"
