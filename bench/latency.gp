# Start latency (median) against heap size, one panel per open-files limit.
# Called by run.sh with data='...' and out='...'.
set terminal pngcairo size 1200,520 font ",10"
set output out
set multiplot layout 1,2 title "Start + wait of /bin/true from Java: median latency against heap size"
set logscale xy
set xtics ("256 MB" 256, "1 GB" 1024, "4 GB" 4096)
set xrange [200:5200]
set xlabel "JVM heap (resident)"
set ylabel "milliseconds"
set grid
set key top left
titles = "ours JDK_default JDK_VFORK JDK_FORK C_posix_spawn C_fork+execv ours_as_nobody"
set linetype 1 lc rgb "#d62728" lw 3 pt 7
set linetype 2 lc rgb "#1f77b4" lw 2 pt 5
set linetype 3 lc rgb "#17becf" lw 2 pt 9 dt 2
set linetype 4 lc rgb "#ff7f0e" lw 2 pt 11 dt 2
set linetype 5 lc rgb "#7f7f7f" lw 2 pt 13
set linetype 6 lc rgb "#000000" lw 2 pt 4 dt 3
set linetype 7 lc rgb "#9467bd" lw 3 pt 6
do for [block=0:1] {
  set title (block == 0 ? "soft open-files limit = hard limit" : "soft open-files limit 1,024")
  plot for [col=2:8] data index block using 1:col with linespoints lt (col-1) title word(titles, col-1) noenhanced
}
unset multiplot
