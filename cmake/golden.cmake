# Golden files: committed outputs that a build regenerates and compares.
#
#   zantrel_golden_test(NAME GOLDEN FILE FRESH FILE COMMAND PROGRAM ARGS...)
#
# adds the test NAME: it runs the command, which writes FRESH, and compares
# FRESH with the committed GOLDEN byte for byte. PROGRAM is an executable
# target (run through the target's emulator, if any) or a program of the
# build machine. In the build that writes the golden files
# (ZANTREL_GOLDEN_WRITER, set in cmake/targets/), the same command also
# becomes part of the target update-golden, which writes every golden file
# anew:
#
#   cmake --build --preset linux-i386 --target update-golden
#
# and git diff then shows what changed.
if(ZANTREL_GOLDEN_WRITER)
  add_custom_target(update-golden)
endif()

function(zantrel_golden_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "GOLDEN;FRESH" "COMMAND")
  list(POP_FRONT arg_COMMAND program)
  set(run ${program})
  if(TARGET ${program})
    set(run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>)
  endif()
  set(script ${PROJECT_SOURCE_DIR}/cmake/golden.sh)
  add_test(NAME ${name}
           COMMAND sh ${script} --compare ${arg_GOLDEN} ${arg_FRESH} ${run} ${arg_COMMAND})
  if(ZANTREL_GOLDEN_WRITER)
    add_custom_target(update-golden-${name}
                      COMMAND sh ${script} --update ${arg_GOLDEN} ${arg_FRESH} ${run} ${arg_COMMAND}
                      VERBATIM)
    if(TARGET ${program})
      add_dependencies(update-golden-${name} ${program})
    endif()
    add_dependencies(update-golden update-golden-${name})
  endif()
endfunction()
