// TMemIniFile: an INI file held in memory over iniparser. Values live under the single key
// "section:key" (case-insensitive); writes change memory only until UpdateFile rewrites the
// whole file. Not safe for concurrent use: callers serialise under hSemIniFile. The values
// (the account's password among them) never pass through the library: it sees stand-ins.
#pragma once

#include <vector>

#include "runtime/Secret.h"
#include "runtime/String.h"

struct _dictionary_;

class TMemIniFile {
public:
    explicit TMemIniFile(const String& strFileName);
    explicit TMemIniFile(const char* szFileName);
    ~TMemIniFile();
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;

    // False when the file could not be read (every read then gives its default).
    bool IsLoaded() const { return lpDictionary != nullptr; }

    String ReadString(const String& strSection, const String& strKey,
                      const String& strDefault) const;
    // strtol with base 0 (decimal, 0x hexadecimal, 0 octal); the default when absent.
    int ReadInteger(const String& strSection, const String& strKey, int nDefault) const;
    bool ValueExists(const String& strSection, const String& strKey) const;
    void WriteString(const String& strSection, const String& strKey, const String& strValue);
    void WriteInteger(const String& strSection, const String& strKey, int nValue);
    void DeleteKey(const String& strSection, const String& strKey);
    // Rewrites the file section by section ("[section]", "key=value" lines, an empty line).
    // A store without a dictionary leaves the file created and empty. mode 0600 for a new file.
    void UpdateFile();
    // Same, reporting whether the file was written completely.
    bool UpdateFileChecked();

private:
    // The value as stored (a stand-in, see IniFile.cpp) resolved to the text itself.
    const char* Resolve(const char* szStored) const;
    // The stand-in of the key's value, with strValue behind it.
    void Store(const std::string& strJoined, const char* szValue);

    _dictionary_* lpDictionary = nullptr;
    String strFileName;
    std::vector<WipedString> vValues;
};
