# Resident memory of each server against the calls it may still hold (those of the
# last 161 s) during the steady runs of bench/steady.sh: kestrum-ua's VmRSS, the
# summed Pss of Kamailio's processes.
set terminal pngcairo size 900,560
set output outfile
set title "Memory under steady load"
set grid
set key left top
set xlabel "calls completed in the last 161 s"
set ylabel "MiB resident"
plot for [i=0:*] datafile index i using 1:2 with lines lw 2 title columnheader(1)
