# Requests per second and p99 latency through HAProxy against the number of
# hosts behind it, with the client talking to one host directly as a line.
# Run by bench/run with
#   gnuplot -e "data='FILE'; direct_rps=R; direct_p99=P; output='PNG'" bench/haproxy.gp
# where FILE has one line per number of hosts: hosts rps p99.
set terminal pngcairo size 1100,450 font ",10"
set output output
set multiplot layout 1,2 title "1 KiB ECHO at C = 256 through HAProxy (TCP, leastconn) on loopback; hosts, HAProxy and client share the machine's cores"
set xrange [0.7:3.3]
set xtics 1
set xlabel "ostrin-host processes behind HAProxy"
set key bottom right Left reverse
set grid

set title "throughput"
set ylabel "requests per second"
set yrange [0:*]
# Room above the highest line, which is often the direct one.
set offsets 0, 0, graph 0.1, 0
plot data using 1:2 with linespoints lw 2 pt 7 title "through HAProxy", \
     direct_rps with lines lw 2 dt 2 title "one host directly"

set title "p99 latency"
set ylabel "ms"
set key bottom right Left reverse
plot data using 1:3 with linespoints lw 2 pt 7 title "through HAProxy", \
     direct_p99 with lines lw 2 dt 2 title "one host directly"
unset multiplot
