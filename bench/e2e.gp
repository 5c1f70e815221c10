# Requests per second and p99 latency against the number of connections, for
# ostrin-host and the baseline echo server. Run by bench/run with
#   gnuplot -e "data='FILE'; output='PNG'" bench/e2e.gp
# where FILE has one line per C: C host_rps baseline_rps host_p99 baseline_p99.
set terminal pngcairo size 1100,450 font ",10"
set output output
set multiplot layout 1,2 title "1 KiB ECHO requests over loopback"
set logscale x 2
set xrange [0.7:370]
set xtics ("1" 1, "16" 16, "256" 256)
set xlabel "connections (C)"
set key bottom right Left reverse
set grid

set title "throughput"
set ylabel "requests per second"
plot data using 1:2 with linespoints lw 2 pt 7 title "ostrin-host + sample region", \
     data using 1:3 with linespoints lw 2 pt 5 title "baseline echo server"

set title "p99 latency"
set ylabel "ms"
set logscale y 10
set key top left Left reverse
plot data using 1:4 with linespoints lw 2 pt 7 title "ostrin-host + sample region", \
     data using 1:5 with linespoints lw 2 pt 5 title "baseline echo server"
unset multiplot
