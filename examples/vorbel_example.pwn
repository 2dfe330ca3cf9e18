// An example script for the vorbel plugin: it starts the ICQ bot when the script loads and
// answers a few words typed in the ICQ chat, using every native of vorbel.inc and the
// callback OnICQMessage. Texts are CP1251 (plain ASCII here).
//
// Words it understands in the chat:
//   !ping              -> "pong", to the sender only (icqsendtoname)
//   !hello             -> a greeting to the whole chat (icqsendmessage)
//   !tell UIN TEXT     -> TEXT to that ICQ number (icqsendonuin)
//   !stop              -> ends the bot's worker thread (icqdisconnect); the chat goes on

#include <vorbel>

main()
{
    // Builds the client and logs in with the account of AccList.ini, on threads of the
    // plugin's own: the call returns at once.
    icqconnect();
}

// Every chat line that is not a command reaches here on the host's tick, one call per line,
// in the order the lines arrived. name is the sender's nickname, text the line.
public OnICQMessage(name[], text[])
{
    if (IsWord(text, "!ping")) {
        icqsendtoname(name, "pong");
    } else if (IsWord(text, "!hello")) {
        icqsendmessage("Hello from the game server!");
    } else if (StartsWith(text, "!tell ")) {
        TellUin(text[6]);
    } else if (IsWord(text, "!stop")) {
        icqsendmessage("The script stops the bot's worker; the chat stays connected.");
        icqdisconnect();
    }
    return 1;
}

// "UIN TEXT": sends TEXT to the ICQ number UIN.
TellUin(const args[])
{
    new uin[16];
    new i = 0;
    while (args[i] >= '0' && args[i] <= '9' && i < sizeof(uin) - 1) {
        uin[i] = args[i];
        i++;
    }
    uin[i] = '\0';
    if (i == 0 || args[i] != ' ' || args[i + 1] == '\0') {
        return 0;
    }
    icqsendonuin(uin, args[i + 1]);
    return 1;
}

// The text is exactly the word (trailing line ends allowed).
IsWord(const text[], const word[])
{
    if (!StartsWith(text, word)) {
        return 0;
    }
    new i = 0;
    while (word[i] != '\0') {
        i++;
    }
    while (text[i] == '\r' || text[i] == '\n') {
        i++;
    }
    return text[i] == '\0';
}

StartsWith(const text[], const prefix[])
{
    for (new i = 0; prefix[i] != '\0'; i++) {
        if (text[i] != prefix[i]) {
            return 0;
        }
    }
    return 1;
}
