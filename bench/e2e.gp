# Requests per second and p99 latency against the number of connections, for
# ostrin-host and the baseline echo server, and requests per second of hosts
# untraced and tracing into one trace file. Run by bench/run with
#   gnuplot -e "data='FILE'; output='PNG'" [-e "traced='TRACED'"] bench/e2e.gp
# where FILE has one line per C: C host_rps baseline_rps host_p99 baseline_p99,
# and TRACED one line per C: C untraced_rps header_rps dump_rps.
panels = exists("traced") ? 3 : 2
set terminal pngcairo size 550 * panels,450 font ",10"
set output output
set multiplot layout 1,panels title "1 KiB ECHO requests over loopback"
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

if (panels == 3) {
  set title "tracing into the endpoint's one trace file"
  set ylabel "requests per second"
  unset logscale y
  set yrange [0:*]
  set xrange [0.8:20]
  set xtics ("1" 1, "4" 4, "16" 16)
  set key top left Left reverse
  plot traced using 1:2 with linespoints lw 2 pt 7 title "untraced", \
       traced using 1:3 with linespoints lw 2 pt 9 title "line trace, data trace at header", \
       traced using 1:4 with linespoints lw 2 pt 11 title "line trace, data trace at dump"
}
unset multiplot
