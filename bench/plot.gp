# The benchmark's plot: instructions per request against the floors, the registry's growth,
# and GetApiList's time by id pattern. bench/run passes the data files and the goals with -e.
set terminal pngcairo size 2400,700 font "sans,10"
set output out
set multiplot layout 1,3

set title "Instructions per request (callgrind)"
set style fill solid 0.8 border -1
set boxwidth 0.7
set logscale y
set yrange [10000:*]
set format y "%.0s%c"
set ytics nomirror
set grid ytics
set xtics rotate by -40 left nomirror
set key top left
unset xlabel
set ylabel "instructions"
plot bars using 0:2:3:xtic(1) with boxes lc variable notitle, \
     keyentry with boxes lc 1 title "C floors", \
     keyentry with boxes lc 2 title "the CGI", \
     keyentry with boxes lc 3 title "busctl (the peer)", \
     keyentry with boxes lc 4 title "the CGI, static libraries", \
     goal_nobus with lines dt 2 lc rgb "#3060c0" title "goal without the bus", \
     goal_api with lines dt 2 lc rgb "#c03030" title "goal, getApiList with 1 entry"

set title "Registry growth: GetApiList latency and the CGI's instructions"
unset logscale y
set logscale xy
set xrange [*:*]
set yrange [*:*]
set xtics norotate
set xlabel "APIs in the registry"
set ylabel "instructions"
set y2label "GetApiList latency (µs)"
set logscale y2
set y2tics
set format x "%.0s%c"
set format y2 "%.0s%c"
set key top left
plot registry using 1:2 with linespoints pt 7 title "CGI getApiList, instructions", \
     registry using 1:5 with linespoints pt 6 title "static CGI getApiList, instructions", \
     registry using 1:3 with linespoints pt 5 title "C sd-bus call, instructions", \
     registry using 1:4 axes x1y2 with linespoints pt 9 title "GetApiList latency (right axis)", \
     ref_ir / ref_n * x with lines dt 3 lc rgb "gray40" title "linear growth through the largest point"

set title "GetApiList by id pattern, 1000 APIs with 255-byte ids: time against id *"
unset logscale
unset y2label
unset y2tics
set logscale y
set xrange [*:*]
set yrange [0.1:*]
set format y "%g"
set xtics rotate by -40 left nomirror
unset xlabel
set ylabel "time of one call / time with id *"
set key top right
plot patterns using 0:2:xtic(1) with boxes lc 2 notitle, \
     goal_pattern with lines dt 2 lc rgb "#c03030" title "goal: at most 10x"
unset multiplot
