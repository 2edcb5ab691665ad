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
titles = "ours JDK_default JDK_VFORK JDK_FORK C_posix_spawn C_fork+execv"
do for [block=0:1] {
  set title (block == 0 ? "soft open-files limit = hard limit" : "soft open-files limit 1,024")
  plot for [col=2:7] data index block using 1:col with linespoints lw 2 pt 7 title word(titles, col-1) noenhanced
}
unset multiplot
