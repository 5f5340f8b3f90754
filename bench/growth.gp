# Conversation and lookup cost as live transactions grow in one stack (left)
# and as stacks grow (right, each stack holding 1000 live transactions).
set terminal pngcairo size 1200,480
set output outfile
set multiplot layout 1,2 title "Cost per operation (ns)"
set grid
set key left top
set xlabel "other live transactions in the stack"
set ylabel "ns"
plot for [i=0:*] datafile index i using 1:2 with linespoints title columnheader(1)
set xlabel "stacks (1000 live transactions each; conversations round robin)"
set logscale x 2
plot for [i=0:*] stackfile index i using 1:2 with linespoints title columnheader(1)
unset multiplot
