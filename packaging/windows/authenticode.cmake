# Authenticode signing for cpack's scripts: where the person packaging gives
# a certificate (VORLIX_AUTHENTICODE_PKCS12), vorlix_authenticode_sign(FILE)
# signs FILE in place; elsewhere it does nothing.
function(vorlix_authenticode_sign file)
  if(NOT DEFINED ENV{VORLIX_AUTHENTICODE_PKCS12})
    return()
  endif()
  execute_process(COMMAND ${CPACK_VORLIX_SOURCE_DIR}/packaging/windows/authenticode-sign ${file}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "signing ${file} failed")
  endif()
endfunction()
