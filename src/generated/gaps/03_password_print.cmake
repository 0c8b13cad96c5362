# The login request never prints its password: a set one (also an empty one) prints as a
# fixed placeholder, an unset one as <null> like every other optional field.
gap_has_file(client_types.cpp have_client)
if(have_client)
  gap_replace(client_types.cpp 1
    [=[  out << ", " << "username=" << to_string(username);
  out << ", " << "password="; (__isset.password ? (out << to_string(password)) : (out << "<null>"));]=]
    [=[  out << ", " << "username=" << to_string(username);
  out << ", " << "password="; (__isset.password ? (out << "<hidden>") : (out << "<null>"));]=])
endif()
