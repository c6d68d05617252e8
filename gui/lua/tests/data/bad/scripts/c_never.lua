never_ran = true
