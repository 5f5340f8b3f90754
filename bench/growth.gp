# Conversation and lookup cost as live transactions (or stacks) grow.
set terminal pngcairo size 900,540
set output outfile
set title "Cost per operation as the tables fill"
set xlabel "live transactions in the stack (or stacks, for the stack series)"
set ylabel "ns"
set key left top
set grid
plot for [i=0:*] datafile index i using 1:2 with linespoints title columnheader(1)
