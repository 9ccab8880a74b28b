# Read by CTest after the discovered tests are declared. quor_add_tests hands its label list to the
# discovered tests unquoted, so "api;tsan" arrives split and the ThreadSanitizer run (-L tsan) finds no
# test: declare both labels and the timeout again, whole.
foreach(test IN LISTS QuorKX_API_tests_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS "api;tsan" TIMEOUT 600)
endforeach()
