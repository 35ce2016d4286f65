# Script (cmake -P): `npm ci` in WEB_DIR with NPM, unless node_modules already holds an install
# of the current package-lock.json. npm writes node_modules/.package-lock.json at the end of an
# install, so one newer than the lock file stands for "installed"; scripts/bootstrap asks the
# same. A new build folder then checks instead of installing everything again.
set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(EXISTS "${installed}" AND NOT "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  return()
endif()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${WEB_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
