// TMemIniFile on arbitrary file contents against the INI library read directly: the values
// it keeps out of the library must be exactly the ones the library would have read, and
// written back in the same order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/FuzzWorld.h"
#include "runtime/IniFile.h"
#include "tests/support/IniReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(false);
    if (nSize > 0x10000) return 0;
    fuzz::WriteWorkFile("mine.ini", lpData, nSize);
    fuzz::WriteWorkFile("plain.ini", lpData, nSize);
    {
        TMemIniFile ini("mine.ini");
        ini.UpdateFile();
    }
    std::ifstream in("mine.ini", std::ios::binary);
    std::string strMine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (strMine != IniReferenceText("plain.ini")) {
        std::fprintf(stderr, "TMemIniFile and the library read the file differently\n");
        std::abort();
    }
    return 0;
}
