# One bounded, seeded libFuzzer run from a corpus the target's seed program writes:
#   cmake -DFUZZER=... -DSEEDS=... -DWORK=<folder> -DSECONDS=25 -DMAX_LEN=65536 [-DDICT=...] -P RunFuzzer.cmake
# Fails when the fuzzer finds a crash, a leak, undefined behaviour, a time-out or an out-of-memory input
# (libFuzzer then exits non-zero and leaves the input in WORK).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(COMMAND ${SEEDS} ${WORK}/corpus RESULT_VARIABLE seeded)
if(NOT seeded EQUAL 0)
  message(FATAL_ERROR "writing the seed corpus failed: ${seeded}")
endif()
set(dict "")
if(DICT)
  set(dict -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} -seed=1 ${dict} -max_total_time=${SECONDS} -max_len=${MAX_LEN} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer found an input that fails (exit ${result}); see ${WORK}")
endif()
