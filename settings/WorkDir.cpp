// The working directory of the bot's files; a plain prefix joined to each file name.
#include "settings/WorkDir.h"

#include <mutex>

namespace {

std::mutex mtxWorkDir;  // guards strWorkDir (set once, read by every file access)
String strWorkDir;

}  // namespace

void SetWorkDir(const String& strDir) {
    std::lock_guard<std::mutex> guard(mtxWorkDir);
    strWorkDir = strDir;
}

String GetWorkDir() {
    std::lock_guard<std::mutex> guard(mtxWorkDir);
    return strWorkDir;
}

String WorkPath(const char* szFileName) {
    String strDir = GetWorkDir();
    if (strDir.IsEmpty()) {
        return String(szFileName);
    }
    if (strDir.c_str()[strDir.Length() - 1] == '/') {
        return strDir + szFileName;
    }
    return strDir + "/" + szFileName;
}
