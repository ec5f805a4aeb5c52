# End-to-end tests of the built programs. The loader's run in a terminal under tmux against
# the printer simulator program on a pseudo-terminal, one ctest test per case so that they run
# in parallel (each with its own tmux server and temporary directory).
find_package(Python3 COMPONENTS Interpreter)
find_program(KESTA_TMUX tmux)
if(NOT Python3_Interpreter_FOUND OR NOT KESTA_TMUX)
  # scripts/setup-machine installs both; a build without them says loudly what it leaves out.
  message(WARNING "The loader's end-to-end tests are left out: they need python3 and tmux")
  return()
endif()

set(loader_cases
  complete_update hex_selects_com3 octal_selects_com8 low_bits_257_select_com1 zero_ends
  low_bits_256_end octal_08_ends letters_repeat_prompt interrupt_restores_terminal absent_port held_port checksum_errors
  verification_retried retry_counter_per_block silent_printer nak_to_command first_half_status_2 line_hung_up
  cannot_initialise input_closed_at_prompt input_closed_after_update
  input_closed_after_failed_opening plain_transcripts no_wait_exit_statuses
  port_option_in_terminal device_option programs_help_version_usage option_forms trace_option
  list_ports)
foreach(case ${loader_cases})
  add_test(NAME e2e_loader_${case}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/main_e2e.py
                   --case ${case} --loader $<TARGET_FILE:kesta-loader>
                   --simulator $<TARGET_FILE:kesta-printer-sim>
                   --device-server-sim $<TARGET_FILE:kesta-device-server-sim> --image ${KESTA_FIRMWARE_IMAGE_PATH})
  set_tests_properties(e2e_loader_${case} PROPERTIES LABELS "e2e;loader" TIMEOUT 300)
endforeach()

# Why a port failed: the loader's line on a redirected standard error, none on its terminal,
# and the trace of a whole update set against the simulator's wire log.
set(port_failure_cases
  no_link no_directory dangling_link held_device forbidden_device plain_file
  no_line_on_the_dialogues_terminal trace_of_an_update)
foreach(case ${port_failure_cases})
  add_test(NAME e2e_port_failure_${case}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/port_failure_e2e.py
                   --case ${case} --loader $<TARGET_FILE:kesta-loader>
                   --simulator $<TARGET_FILE:kesta-printer-sim> --image ${KESTA_FIRMWARE_IMAGE_PATH})
  set_tests_properties(e2e_port_failure_${case} PROPERTIES LABELS "e2e;loader" TIMEOUT 300)
endforeach()
