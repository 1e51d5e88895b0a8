# Accounts, sign-on and secrets.
list(APPEND TAVRIN_WEB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hardening_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_masking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trusted_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_accounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/users_routes.cpp
)
