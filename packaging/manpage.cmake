# Writes the manual page of a tool from one source: what `TOOL --help` prints, so the page never
# drifts from the program, or, for a program that prints nothing of its own, a text file in the
# same form kept beside this script (packaging/man/<name>.txt). Run as:
#   cmake -DTOOL=<program> | -DTEXT=<file>  -DNAME=<name> [-DALSO=<other names>] -DVERSION=<version>
#         -DOUT=<file.1> -P manpage.cmake
# NAME takes the text's summary line ("tool: what it is."), SYNOPSIS the usage lines (a line
# "usage: ..." and the lines that start with the tool's name or one of ALSO, each with the
# indented lines led by '[' that continue it), DESCRIPTION the whole text as given. Text is
# escaped for roff: backslashes, and a '.' or '\'' that starts a line. The page is also written
# compressed (<file.1>.gz), as installed, and each name of ALSO gets a page <name>.1 (and .gz)
# beside it that includes this one.
foreach(var NAME VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()
if(DEFINED TEXT)
  file(READ "${TEXT}" help)
elseif(DEFINED TOOL)
  execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help ERROR_VARIABLE help_err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME} --help failed (${rc}): ${help_err}")
  endif()
  string(APPEND help "${help_err}")
else()
  message(FATAL_ERROR "manpage.cmake: neither TOOL nor TEXT is set")
endif()
if(help STREQUAL "")
  message(FATAL_ERROR "${NAME}: the manual's text is empty")
endif()

function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" help_lines "${help}")
string(REPLACE "\n" ";" help_lines "${help_lines}")
set(summary "")
set(synopsis "")
set(in_summary OFF)  # the summary runs on to the first blank line
set(in_synopsis OFF)  # a usage line runs on over indented lines led by '['
string(REPLACE ";" "|" names "${NAME};${ALSO}")
string(REGEX REPLACE "\\|$" "" names "${names}")
foreach(line IN LISTS help_lines)
  string(STRIP "${line}" stripped)
  set(continues ${in_synopsis})
  set(in_synopsis OFF)  # only a synopsis line keeps it on for the next
  if(continues AND line MATCHES "^[ \t]+\\[")
    string(APPEND synopsis "    ${stripped}\n")
    set(in_synopsis ON)
  elseif(stripped MATCHES "^[Uu]sage: *(.*)$")
    string(APPEND synopsis "${CMAKE_MATCH_1}\n")
    set(in_summary OFF)
    set(in_synopsis ON)
  elseif(stripped MATCHES "^(${names})( |$)")
    string(APPEND synopsis "${stripped}\n")
    set(in_summary OFF)
    set(in_synopsis ON)
  elseif(summary STREQUAL "" AND stripped MATCHES "^${NAME}: *(.+)$")
    set(summary "${CMAKE_MATCH_1}")
    set(in_summary ON)
  elseif(in_summary AND NOT stripped STREQUAL "")
    string(APPEND summary " ${stripped}")
  else()
    set(in_summary OFF)
  endif()
endforeach()
if(summary STREQUAL "")
  set(summary "a tool of the Tarn update support")
endif()
string(REGEX REPLACE "\\.$" "" summary "${summary}")
if(synopsis STREQUAL "")
  set(synopsis "${NAME} --help\n")
endif()
roff_escape(summary "${summary}")
roff_escape(synopsis "${synopsis}")
roff_escape(body "${help}")
string(TOUPPER "${NAME}" title)
file(WRITE "${OUT}.tmp" ".TH ${title} 1 \"\" \"tarn-update-support ${VERSION}\" \"Tarn update support\"
.SH NAME
${NAME} \\- ${summary}
.SH SYNOPSIS
.nf
${synopsis}.fi
.SH DESCRIPTION
.nf
${body}
.fi
")
file(RENAME "${OUT}.tmp" "${OUT}")

# Each page also compressed, as installed.
function(compress page)
  file(REMOVE "${page}.gz")
  file(ARCHIVE_CREATE OUTPUT "${page}.gz" PATHS "${page}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
endfunction()
compress("${OUT}")
# The other names' pages only include this one (man follows ".so").
get_filename_component(folder "${OUT}" DIRECTORY)
foreach(also IN LISTS ALSO)
  file(WRITE "${folder}/${also}.1" ".so man1/${NAME}.1\n")
  compress("${folder}/${also}.1")
endforeach()
