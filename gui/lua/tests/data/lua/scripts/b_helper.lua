-- Required by a_first before its own turn: it must still run only once.
helper_runs = (helper_runs or 0) + 1
load_order = load_order or {}
table.insert(load_order, "b_helper")
return { value = 42 }
