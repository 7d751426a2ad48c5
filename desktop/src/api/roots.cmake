# Builds the client's root set: the CA certificates of the Mozilla root program as Debian ships
# them (the ca-certificates package), joined into one PEM file that the client embeds.
# Run with -DSOURCE_DIR=<folder of .crt files> -DOUTPUT=<pem file>.
file(GLOB certs "${SOURCE_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count LESS 50)
  message(FATAL_ERROR "too few root certificates in ${SOURCE_DIR} (${count}); is ca-certificates installed?")
endif()
set(pem "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" text)
  string(APPEND pem "${text}\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${pem}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
