hidden_ran = true
