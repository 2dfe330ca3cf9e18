/* A headless ICQ client on libpurple for the tests: no UI, glib's main loop, driven by
 * lines on standard input and reporting what its users see on standard output. It runs
 * libpurple's own ICQ protocol plugin, so what the bot and the local server face is the
 * code behind the ICQ accounts of Pidgin and Finch.
 *
 *   purple-client --plugins DIR --home DIR --server HOST --port PORT
 *
 * Commands (one a line, UTF-8; in TEXT "\n" stands for a line break, "\\" for "\"):
 *   account UIN PASSWORD     add the account (MD5 login, no TLS) and sign it on
 *   add UIN WHO              add WHO to the account's buddy list (server-side)
 *   send UIN WHO TEXT        send TEXT as the user would type it
 *   quit
 * Reports: "signed-on UIN", "online UIN WHO", "error UIN TEXT", "im UIN FROM TEXT" (the
 * received message as the client shows it: markup removed, escaped like commands), and
 * "ok LINE" after each command has been carried out.
 */
#include <glib.h>
#include <purple.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define UI_ID "vorbel-test"

static GMainLoop* loop;
static const char* server_host = "127.0.0.1";
static int server_port = 5190;

/* ---- the event loop, on glib ---------------------------------------------------------- */

typedef struct {
    PurpleInputFunction function;
    gpointer data;
} IoClosure;

static gboolean io_invoke(GIOChannel* source, GIOCondition condition, gpointer data) {
    IoClosure* closure = data;
    int purple_condition = 0;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) purple_condition |= PURPLE_INPUT_READ;
    if (condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL))
        purple_condition |= PURPLE_INPUT_WRITE;
    closure->function(closure->data, g_io_channel_unix_get_fd(source), purple_condition);
    return TRUE;
}

static guint input_add(gint fd, PurpleInputCondition condition, PurpleInputFunction function,
                       gpointer data) {
    IoClosure* closure = g_new0(IoClosure, 1);
    GIOCondition glib_condition = 0;
    closure->function = function;
    closure->data = data;
    if (condition & PURPLE_INPUT_READ) glib_condition |= G_IO_IN | G_IO_HUP | G_IO_ERR;
    if (condition & PURPLE_INPUT_WRITE)
        glib_condition |= G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    GIOChannel* channel = g_io_channel_unix_new(fd);
    guint id = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, glib_condition, io_invoke, closure,
                                   g_free);
    g_io_channel_unref(channel);
    return id;
}

static PurpleEventLoopUiOps loop_ops = {
    g_timeout_add, g_source_remove,       input_add, g_source_remove,
    NULL,          g_timeout_add_seconds, NULL,      NULL,
    NULL,
};

/* ---- reports ------------------------------------------------------------------------ */

/* One report line; the text part escaped so that it stays on its line. */
static void report(const char* kind, const char* account, const char* who, const char* text) {
    GString* line = g_string_new(kind);
    if (account) g_string_append_printf(line, " %s", account);
    if (who) g_string_append_printf(line, " %s", who);
    if (text) {
        g_string_append_c(line, ' ');
        for (const char* p = text; *p; ++p) {
            if (*p == '\n')
                g_string_append(line, "\\n");
            else if (*p == '\r')
                g_string_append(line, "\\r");
            else if (*p == '\\')
                g_string_append(line, "\\\\");
            else
                g_string_append_c(line, *p);
        }
    }
    printf("%s\n", line->str);
    fflush(stdout);
    g_string_free(line, TRUE);
}

static void on_signed_on(PurpleConnection* gc, gpointer data) {
    report("signed-on", purple_account_get_username(purple_connection_get_account(gc)), NULL, NULL);
}

static void on_connection_error(PurpleConnection* gc, PurpleConnectionError reason,
                                const char* description, gpointer data) {
    report("error", purple_account_get_username(purple_connection_get_account(gc)), NULL,
           description ? description : "(none)");
}

static void on_buddy_signed_on(PurpleBuddy* buddy, gpointer data) {
    report("online", purple_account_get_username(purple_buddy_get_account(buddy)),
           purple_buddy_get_name(buddy), NULL);
}

static void on_received_im(PurpleAccount* account, char* sender, char* message,
                           PurpleConversation* conv, PurpleMessageFlags flags, gpointer data) {
    /* What a user reads: the markup rendered, i.e. removed, and the entities decoded. */
    fprintf(stderr, "received by %s from %s: %s\n", purple_account_get_username(account), sender,
            message);
    char* shown = purple_markup_strip_html(message);
    report("im", purple_account_get_username(account), sender, shown);
    g_free(shown);
}

/* ---- commands ----------------------------------------------------------------------- */

static PurpleAccount* find_account(const char* uin) {
    return purple_accounts_find(uin, "prpl-icq");
}

static char* unescape(const char* text) {
    GString* out = g_string_new(NULL);
    for (const char* p = text; *p; ++p) {
        if (*p == '\\' && p[1] == 'n') {
            g_string_append_c(out, '\n');
            ++p;
        } else if (*p == '\\' && p[1] == '\\') {
            g_string_append_c(out, '\\');
            ++p;
        } else {
            g_string_append_c(out, *p);
        }
    }
    return g_string_free(out, FALSE);
}

static void command_account(const char* uin, const char* password) {
    PurpleAccount* account = purple_account_new(uin, "prpl-icq");
    purple_account_set_password(account, password);
    purple_account_set_string(account, "server", server_host);
    purple_account_set_int(account, "port", server_port);
    purple_account_set_string(account, "encryption", "no_encryption");
    purple_account_set_string(account, "login_type", "md5_login");
    purple_accounts_add(account);
    purple_account_set_enabled(account, UI_ID, TRUE);
}

static void command_add(PurpleAccount* account, const char* who) {
    PurpleGroup* group = purple_find_group("Buddies");
    if (!group) {
        group = purple_group_new("Buddies");
        purple_blist_add_group(group, NULL);
    }
    PurpleBuddy* buddy = purple_buddy_new(account, who, NULL);
    purple_blist_add_buddy(buddy, NULL, group, NULL);
    purple_account_add_buddy(account, buddy);
}

static void command_send(PurpleAccount* account, const char* who, const char* typed) {
    /* As an IM window hands the typed text to libpurple: markup-escaped, line breaks as
     * <br>. */
    char* text = unescape(typed);
    char* escaped = g_markup_escape_text(text, -1);
    char* html = purple_strdup_withhtml(escaped);
    PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who,
                                                                     account);
    if (!conv) conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, who);
    purple_conv_im_send(PURPLE_CONV_IM(conv), html);
    g_free(html);
    g_free(escaped);
    g_free(text);
}

static void run_command(char* line) {
    char** words = g_strsplit(line, " ", 4);
    int n = g_strv_length(words);
    PurpleAccount* account = n >= 2 ? find_account(words[1]) : NULL;
    gboolean done = TRUE;
    if (n == 1 && strcmp(words[0], "quit") == 0) {
        g_main_loop_quit(loop);
    } else if (n == 3 && strcmp(words[0], "account") == 0) {
        command_account(words[1], words[2]);
    } else if (n == 3 && strcmp(words[0], "add") == 0 && account) {
        command_add(account, words[2]);
    } else if (n == 4 && strcmp(words[0], "send") == 0 && account) {
        command_send(account, words[2], words[3]);
    } else {
        done = FALSE;
    }
    report(done ? "ok" : "bad", NULL, NULL, line);
    g_strfreev(words);
}

static gboolean on_stdin(GIOChannel* source, GIOCondition condition, gpointer data) {
    char* line = NULL;
    gsize terminator = 0;
    GIOStatus status = g_io_channel_read_line(source, &line, NULL, &terminator, NULL);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(loop);
        return FALSE;
    }
    if (line) {
        line[terminator] = '\0';
        run_command(line);
        g_free(line);
    }
    return TRUE;
}

/* ---- start-up ----------------------------------------------------------------------- */

int main(int argc, char** argv) {
    const char *plugins = NULL, *home = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--plugins") == 0)
            plugins = argv[i + 1];
        else if (strcmp(argv[i], "--home") == 0)
            home = argv[i + 1];
        else if (strcmp(argv[i], "--server") == 0)
            server_host = argv[i + 1];
        else if (strcmp(argv[i], "--port") == 0)
            server_port = atoi(argv[i + 1]);
    }
    if (!plugins || !home) {
        fprintf(stderr,
                "usage: purple-client --plugins DIR --home DIR [--server HOST] [--port PORT]\n");
        return 2;
    }
    loop = g_main_loop_new(NULL, FALSE);
    purple_util_set_user_dir(home);
    purple_debug_set_enabled(getenv("VORBEL_PURPLE_DEBUG") != NULL);
    purple_eventloop_set_ui_ops(&loop_ops);
    purple_plugins_add_search_path(plugins);
    if (!purple_core_init(UI_ID)) {
        fprintf(stderr, "purple_client: libpurple did not start\n");
        return 1;
    }
    purple_set_blist(purple_blist_new());
    purple_blist_load();
    if (!purple_find_prpl("prpl-icq")) {
        fprintf(stderr, "purple_client: no ICQ protocol plugin in %s\n", plugins);
        return 1;
    }

    static int handle;
    purple_signal_connect(purple_connections_get_handle(), "signed-on", &handle,
                          PURPLE_CALLBACK(on_signed_on), NULL);
    purple_signal_connect(purple_connections_get_handle(), "connection-error", &handle,
                          PURPLE_CALLBACK(on_connection_error), NULL);
    purple_signal_connect(purple_blist_get_handle(), "buddy-signed-on", &handle,
                          PURPLE_CALLBACK(on_buddy_signed_on), NULL);
    purple_signal_connect(purple_conversations_get_handle(), "received-im-msg", &handle,
                          PURPLE_CALLBACK(on_received_im), NULL);

    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
    report("ready", NULL, NULL, NULL);
    g_main_loop_run(loop);
    purple_core_quit();
    return 0;
}
