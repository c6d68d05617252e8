-- Named like a core library: loaded all the same.
string_script_ran = true
