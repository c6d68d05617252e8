ok_ran = true
gre.timer_set_interval(function() ticks = (ticks or 0) + 1 end, 10)
