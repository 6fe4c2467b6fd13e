# The two clients of the control API (clients/js, clients/python), their
# own tests and worked examples, against build/tavolin.
#   JavaScript: node --test.
#   Python: pytest (Debian's python3-pytest, which scripts/install-deps.sh
#   installs) runs the client's unittest cases and the pytest example;
#   where no python3 has pytest, unittest runs the client's cases alone
#   and the example is left out (said at configure time).
set(tavolin_clients_env "TAVOLIN_BINARY=${PROJECT_BINARY_DIR}/tavolin;PYTHONDONTWRITEBYTECODE=1")

find_program(TAVOLIN_NODE node)
if(TAVOLIN_NODE)
  add_test(NAME clients_js COMMAND ${TAVOLIN_NODE} --test test/client.test.js examples/orders.test.js
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/clients/js)
  set_tests_properties(clients_js PROPERTIES ENVIRONMENT "${tavolin_clients_env}" TIMEOUT 300)
else()
  message(STATUS "node not found: the JavaScript client's tests are left out")
endif()

find_program(TAVOLIN_PYTHON3 python3)
set(tavolin_pytest_python "")
foreach(py ${TAVOLIN_PYTHON3} /usr/bin/python3)
  if(NOT tavolin_pytest_python AND EXISTS "${py}")
    execute_process(COMMAND "${py}" -c "import pytest" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(tavolin_pytest_python "${py}")
    endif()
  endif()
endforeach()
if(tavolin_pytest_python)
  add_test(NAME clients_python COMMAND ${tavolin_pytest_python} -m pytest -q -p no:cacheprovider
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/clients/python)
elseif(TAVOLIN_PYTHON3)
  message(STATUS "no python3 with pytest: the Python client's pytest example is left out, its unittest cases run")
  add_test(NAME clients_python COMMAND ${TAVOLIN_PYTHON3} -m unittest discover -s tests
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/clients/python)
endif()
if(TEST clients_python)
  set_tests_properties(clients_python PROPERTIES ENVIRONMENT "${tavolin_clients_env}" TIMEOUT 300)
endif()
