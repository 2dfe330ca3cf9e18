// An example script for the vorbel plugin: it starts the ICQ bot when the script loads,
// tells the game when someone enters or leaves the ICQ chat, and answers a few words typed
// in the chat, using every native and callback of vorbel.inc. Texts are CP1251 (plain
// ASCII here).
//
// Words it understands in the chat:
//   !ping              -> "pong", to the sender only (icqsendtoname)
//   !hello             -> a greeting to the whole chat (icqsendmessage)
//   !who               -> the members' names, to the sender (icqmembercount, icqgetmember)
//   !tell UIN TEXT     -> TEXT to that ICQ number (icqsendonuin)
//   !stop              -> ends the bot's worker thread (icqdisconnect); the chat goes on

// The game's own messages where the host has them; otherwise the server console.
#tryinclude <a_samp>
#if !defined _samp_included
    #include <console>
#endif
#include <string>
#include <vorbel>

// The colour of the game messages about the ICQ chat.
#define ICQ_COLOUR 0x33CCFFFF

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
    } else if (IsWord(text, "!who")) {
        TellMembers(name);
    } else if (StartsWith(text, "!tell ")) {
        TellUin(text[6]);
    } else if (IsWord(text, "!stop")) {
        icqsendmessage("The script stops the bot's worker; the chat stays connected.");
        icqdisconnect();
    }
    return 1;
}

// Someone entered the ICQ chat: the game hears of it, and the newcomer is greeted.
public OnICQJoin(name[], uin[])
{
    #pragma unused uin
    new line[128];
    strcat(line, "ICQ: ", sizeof line);
    strcat(line, name, sizeof line);
    strcat(line, " entered the chat", sizeof line);
    Announce(line);
    icqsendtoname(name, "Welcome! The game server's players see this chat too.");
    return 1;
}

// A member left the ICQ chat: the game hears why.
public OnICQLeave(name[], uin[], reason)
{
    #pragma unused uin
    new line[128];
    strcat(line, "ICQ: ", sizeof line);
    strcat(line, name, sizeof line);
    switch (reason) {
        case ICQ_LEAVE_KICKED: strcat(line, " was kicked from the chat", sizeof line);
        case ICQ_LEAVE_BANNED: strcat(line, " was banned from the chat", sizeof line);
        case ICQ_LEAVE_OFFLINE: strcat(line, " went off-line", sizeof line);
        default: strcat(line, " left the chat", sizeof line);
    }
    Announce(line);
    return 1;
}

Announce(const line[])
{
#if defined _samp_included
    SendClientMessageToAll(ICQ_COLOUR, line);
#else
    print(line);
#endif
}

// Sends the members' nicknames, one line each, to the one who asked.
TellMembers(const asker[])
{
    new list[512];
    new name[64];
    new uin[16];
    strcat(list, "In the chat:", sizeof list);
    for (new i = 0; i < icqmembercount(); i++) {
        if (icqgetmember(i, name, uin)) {
            strcat(list, "\r\n", sizeof list);
            strcat(list, name, sizeof list);
        }
    }
    icqsendtoname(asker, list);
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
