#ifndef YELVO_YPROCESSINFO_H
#define YELVO_YPROCESSINFO_H

#include <ctime>
#include <string>

// What the activity logger needs to know about the running process.
namespace yelvo_platform
{
// Base name of the process's executable with every '.' turned into '_'
// ("my.app.exe" gives "my_app_exe"); "APPNAME" when it cannot be read.
std::string ApplicationName();

// Creates one directory (mode 0775). An existing directory is success.
// Returns 0 or -1 (errno set).
int MakeDirectory(const char* path);

long ProcessId();

// Current local time.
void LocalTimeNow(struct tm& out);
}  // namespace yelvo_platform

#endif
