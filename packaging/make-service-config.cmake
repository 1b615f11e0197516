# Writes the service's configuration from the example: the secrets come from
# the environment (the unit's EnvironmentFile), every receiver host name is a
# placeholder that the configuration check refuses, and the example's start
# date is left as a comment (a date older than the Admin API keeps logs for
# stops a job that has no checkpoint yet).
#   cmake -DEXAMPLE=... -DHEADER=... -DOUTPUT=... -P make-service-config.cmake
file(READ "${EXAMPLE}" text)
file(READ "${HEADER}" header)

function(replace_setting key value)
  string(REGEX MATCH "\n( *)${key}:[^\n]*" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${EXAMPLE} has no setting '${key}' any more")
  endif()
  string(REGEX REPLACE "\n( *)${key}:[^\n]*" "\n\\1${key}: ${value}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

# Leaves the setting in the text as a comment.
function(comment_out_setting key)
  string(REGEX REPLACE "\n( *)(${key}:[^\n]*)" "\n\\1# \\2" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

replace_setting(secret_source "env")
replace_setting(system_token "QUVELA_SYSTEM_TOKEN")
replace_setting(secret_key "QUVELA_SECRET_KEY")
replace_setting(hostname "\"<SIEM receiver host name>\"")
comment_out_setting(from_datetime)
file(WRITE "${OUTPUT}" "${header}${text}")
