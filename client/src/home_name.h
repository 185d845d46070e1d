// The name a server knows a home by.
#ifndef KESTRUNE_CLIENT_HOME_NAME_H
#define KESTRUNE_CLIENT_HOME_NAME_H

#include <string>

namespace kestrune::remote {

// The last non-empty component of home ("a" for "a", "/srv/a" and
// "/srv/a/"); "" for null, "" and "/". The server looks homes up by this
// name, so a program written for a directory path runs unchanged.
std::string home_name(const char* home);

}  // namespace kestrune::remote

#endif
