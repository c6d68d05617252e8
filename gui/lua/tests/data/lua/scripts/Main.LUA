main_upper_ran = true
load_order = load_order or {}
table.insert(load_order, "Main")
