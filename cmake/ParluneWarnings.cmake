# Warnings for our own targets only; outside code we compile (generated protobuf
# sources) gets parlune_relax_warnings().
function(parlune_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(parlune_relax_warnings target)
  target_compile_options(${target} PRIVATE -w)
endfunction()
