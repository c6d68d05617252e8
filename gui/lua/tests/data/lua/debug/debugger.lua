-- A debugger script: returns a function that receives five nils and the scripts folder.
return function(a, b, c, d, e, root)
  debugger_args = { a, b, c, d, e, root, n = select("#", a, b, c, d, e, root) }
end
