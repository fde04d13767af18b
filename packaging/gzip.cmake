# vorly_gzip(SOURCE OUTPUT): compresses a file at build time as Debian wants
# man pages and changelogs; -n keeps the name and time out, so that the same
# source gives the same bytes.
function(vorly_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
