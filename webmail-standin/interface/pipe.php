<?php
// Delivery script stand-in: files incoming mail into a local mailbox of
// the webmail database, the way the mail server's local delivery hands it
// over.  Not part of the server; used by tests and the local run.
//
//   php pipe.php --timeout=<s> <sender> -- <recipient>
//       per message: the message on standard input; exit 0 once filed,
//       1 on any failure (unknown recipient, database or file error).
//   php pipe.php --timeout=<s> --keep-alive
//       line protocol on standard input/output, lines ending in CRLF:
//       "RCPT TO:<addr>" -> 250 | 550, "DATA" -> 354, then the message,
//       dot-stuffed, ended by "\r\n.\r\n" -> 250 | 451.  End of input ends
//       the script.
// Arguments are read by position, so a sender such as "-x" or
// "--keep-alive" is never taken for an option.  --timeout bounds one
// delivery (SIGALRM ends the script); 0 means no limit.
//
// Filing: the recipient is a vq60_users.email, else a vq60_aliase.email
// with type bit 2 (accounts marked "delete" receive nothing); workgroup
// addresses are refused.  One vq60_mails row in the inbox, unread, with
// the header columns; the source in `body`, or, above 1 MiB or with
// storein other than "db", in <datafolder><id>.msg with body "file".
// Then mailspace_used += size, mailbox_generation += 1 and the
// vq60_krv_imapuid row, all in one transaction.  A user placed on a
// storage node gets the index row and source on the node instead
// (lodestore.php), the space and generation in the database.  Afterwards
// a push notification is asked for (notify_push).  Blob storage is not
// supported.  Database settings: see pipe_config.php.

declare(strict_types=1);

ini_set('display_errors', 'stderr');  // standard output is the protocol
error_reporting(E_ALL);
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);

require __DIR__ . '/pipe_config.php';
require __DIR__ . '/lodestore.php';

const FILE_THRESHOLD = 1048576;  // larger sources go to a message file

function say(string $line): void
{
    fwrite(STDOUT, $line . "\r\n");
    fflush(STDOUT);
}

// Bounds the current delivery; 0 disarms.
function arm_timeout(int $seconds): void
{
    if (function_exists('pcntl_alarm')) {
        pcntl_alarm(max(0, $seconds));
    }
}

function connect(): mysqli
{
    $c = standin_config();
    $db = new mysqli($c['db_host'], $c['db_user'], $c['db_password'], $c['db_name'],
                     (int)$c['db_port'], $c['db_socket'] !== '' ? $c['db_socket'] : null);
    $db->set_charset('latin1');
    return $db;
}

function fetch_one(mysqli $db, string $sql, string $types = '', ...$params): ?array
{
    $stmt = $db->prepare($sql);
    if ($types !== '') {
        $stmt->bind_param($types, ...$params);
    }
    $stmt->execute();
    $row = $stmt->get_result()->fetch_row();
    return $row ?: null;
}

// [user id, user's own address] of a local recipient, or null.
function lookup_recipient(mysqli $db, string $address): ?array
{
    return fetch_one($db, "SELECT id, email FROM vq60_users WHERE email = ? AND gesperrt <> 'delete' LIMIT 1",
                     's', $address)
        ?? fetch_one($db, "SELECT u.id, u.email FROM vq60_aliase a JOIN vq60_users u ON u.id = a.user " .
                          "WHERE a.email = ? AND (a.type & 2) <> 0 AND u.gesperrt <> 'delete' LIMIT 1",
                     's', $address);
}

// Unfolded header fields by lower-case name (first occurrence wins).
function header_fields(string $message): array
{
    $head = $message;
    if (preg_match('/^\r?\n|\n\r?\n/', $message, $m, PREG_OFFSET_CAPTURE)) {
        $head = substr($message, 0, $m[0][1]);
    }
    $fields = [];
    foreach (preg_split('/\r?\n/', preg_replace('/\r?\n(?=[ \t])/', '', $head)) as $line) {
        if (preg_match('/^([!-9;-~]+):[ \t]*(.*?)[ \t\r]*$/', $line, $m)) {
            $fields[strtolower($m[1])] ??= $m[2];
        }
    }
    return $fields;
}

// MIME encoded words decoded into the database's latin1.
function decoded(string $value): string
{
    $text = @iconv_mime_decode($value, ICONV_MIME_DECODE_CONTINUE_ON_ERROR, 'ISO-8859-1');
    return $text === false ? $value : $text;
}

// Stores `message` for `recipient`; returns the new message id.
function file_message(mysqli $db, array $recipient, string $message): int
{
    [$userId, $ownAddress] = [(int)$recipient[0], (string)$recipient[1]];
    [$dataFolder, $storeIn] = fetch_one($db, 'SELECT datafolder, storein FROM vq60_prefs LIMIT 1')
        ?? throw new RuntimeException('vq60_prefs has no row');

    $h = header_fields($message);
    $size = strlen($message);
    $now = time();
    $date = isset($h['date']) ? strtotime($h['date']) : false;
    $inFile = $storeIn !== 'db' || $size > FILE_THRESHOLD;
    $row = [
        $userId,
        isset($h['subject']) ? decoded($h['subject']) : '(no subject)',
        decoded($h['from'] ?? ''),
        isset($h['to']) ? decoded($h['to']) : $ownAddress,
        decoded($h['cc'] ?? ''),
        $inFile ? 'file' : $message,
        $date === false ? $now : $date,
        $now,
        $h['message-id'] ?? '0',
        $size,
    ];

    $node = standin_user_node($db, $userId);
    if ($node !== null) {
        $id = file_on_node($db, $node, $userId, $row, $message);
        notify_push($db, $userId);
        return $id;
    }

    $path = null;
    $db->begin_transaction();
    try {
        $stmt = $db->prepare('INSERT INTO vq60_mails (userid, folder, betreff, von, an, cc, body, datum, ' .
                             'fetched, msg_id, flags, size) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)');
        $stmt->bind_param('isssssiisi', ...$row);
        $stmt->execute();
        $id = (int)$db->insert_id;
        if ($inFile) {
            $path = $dataFolder . $id . '.msg';
            if (file_put_contents($path, $message) !== $size) {
                throw new RuntimeException("cannot write $path");
            }
        }
        $stmt = $db->prepare('UPDATE vq60_users SET mailspace_used = mailspace_used + ?, ' .
                             'mailbox_generation = mailbox_generation + 1 WHERE id = ?');
        $stmt->bind_param('ii', $size, $userId);
        $stmt->execute();
        $stmt = $db->prepare('INSERT IGNORE INTO vq60_krv_imapuid (mailid) VALUES (?)');
        $stmt->bind_param('i', $id);
        $stmt->execute();
        $db->commit();
        notify_push($db, $userId);
        return $id;
    } catch (Throwable $e) {
        $db->rollback();
        if ($path !== null) {
            @unlink($path);
        }
        throw $e;
    }
}

// New mail in the inbox: like the webmail, ask the queue daemon's control
// port to send a push notification for every subscription of the user
// that covers the inbox (folder 0).  Best effort: a daemon that is not
// there, or any error, never fails the delivery.
function notify_push(mysqli $db, int $userId): void
{
    try {
        $stmt = $db->prepare('SELECT s.subscriptionid FROM vq60_krv_apns_subscription s ' .
                             'JOIN vq60_krv_apns_subscription_folder f ON f.subscriptionid = s.subscriptionid ' .
                             'WHERE s.userid = ? AND f.folderid = 0');
        $stmt->bind_param('i', $userId);
        $stmt->execute();
        $ids = array_map(fn($row) => (int)$row[0], $stmt->get_result()->fetch_all());
        if (!$ids) {
            return;
        }
        [$port, $secret] = fetch_one($db, 'SELECT control_port, control_secret FROM vq60_krv_prefs LIMIT 1')
            ?? [0, ''];
        $sock = (int)$port > 0 ? @fsockopen('127.0.0.1', (int)$port, $errno, $errstr, 5) : false;
        if (!$sock) {
            return;
        }
        stream_set_timeout($sock, 5);
        fwrite($sock, "AUTH $secret\r\n");
        if (str_starts_with((string)fgets($sock), '+OK')) {
            foreach ($ids as $id) {
                fwrite($sock, "APNS_NOTIFY $id\r\n");
                fgets($sock);
            }
        }
        fwrite($sock, "QUIT\r\n");
        fclose($sock);
    } catch (Throwable $e) {
        fwrite(STDERR, 'pipe.php: push notification not sent: ' . $e->getMessage() . "\n");
    }
}

// Files the message of a user placed on a storage node: the index row in
// the node's [mailindex] (its id is the message's UID), the source in its
// [maildata]; the user's space and mailbox generation stay in the
// database.  A failure part-way removes what was written, so that a retry
// files the message once.
function file_on_node(mysqli $db, array $node, int $userId, array $row, string $message): int
{
    [, $subject, $from, $to, $cc, , $date, $now, $messageId, $size] = $row;
    $client = new StandinNode((string)$node[0], (int)$node[1], (string)$node[2]);
    $client->openUser($userId);
    $client->query('INSERT INTO [mailindex](betreff,von,an,cc,folder,datum,trashstamp,priority,fetched,msg_id,' .
                   'flags,size) VALUES(?,?,?,?,0,?,0,?,?,?,1,?)',
                   [$subject, $from, $to, $cc, $date, 'normal', $now, $messageId, $size]);
    $id = $client->number('DB_INSERTID');
    try {
        $client->query('INSERT INTO [maildata](mailid,data) VALUES(?,?)', [$id, $message]);
        $stmt = $db->prepare('UPDATE vq60_users SET mailspace_used = mailspace_used + ?, ' .
                             'mailbox_generation = mailbox_generation + 1 WHERE id = ?');
        $stmt->bind_param('ii', $size, $userId);
        $stmt->execute();
        return $id;
    } catch (Throwable $e) {
        try {
            $client->query('DELETE FROM [maildata] WHERE mailid=?', [$id]);
            $client->query('DELETE FROM [mailindex] WHERE id=?', [$id]);
        } catch (Throwable $ignored) {
            // The node went away: nothing more to undo from here.
        }
        throw $e;
    }
}

// The dot-stuffed message up to the line "."; null at end of input.  The
// line break before the "." belongs to the terminator.
function read_data(): ?string
{
    $data = '';
    while (($line = fgets(STDIN)) !== false) {
        if ($line === ".\r\n" || $line === ".\n") {
            return preg_replace('/\r?\n\z/', '', $data, 1);
        }
        $data .= $line[0] === '.' ? substr($line, 1) : $line;
    }
    return null;
}

function keep_alive(int $timeout): void
{
    $recipient = null;
    $db = null;  // one connection per message: a kept script may idle for hours
    while (($line = fgets(STDIN)) !== false) {
        $command = rtrim($line, "\r\n");
        if (preg_match('/^RCPT TO:<(.*)>$/i', $command, $m)) {
            arm_timeout($timeout);
            try {
                $db = connect();
                $recipient = lookup_recipient($db, $m[1]);
                say($recipient ? '250 2.1.5 Recipient ok' : '550 5.1.1 No such local mailbox');
            } catch (Throwable $e) {
                fwrite(STDERR, 'pipe.php: ' . $e->getMessage() . "\n");
                $recipient = null;
                say('451 4.3.0 Mailbox lookup failed');
            }
            if ($recipient === null) {
                arm_timeout(0);  // nothing to deliver: idle again
            }
        } elseif (strcasecmp($command, 'DATA') === 0) {
            if ($recipient === null) {
                say('503 5.5.1 RCPT TO first');
                continue;
            }
            say('354 Send message, end with "."');
            $message = read_data();
            if ($message === null) {
                exit(1);
            }
            try {
                say('250 2.0.0 Filed as ' . file_message($db, $recipient, $message));
            } catch (Throwable $e) {
                fwrite(STDERR, 'pipe.php: ' . $e->getMessage() . "\n");
                say('451 4.3.0 Filing failed');
            }
            $recipient = $db = null;
            arm_timeout(0);
        } elseif (strcasecmp($command, 'QUIT') === 0) {
            say('221 2.0.0 Bye');
            return;
        } else {
            say('500 5.5.2 Unknown command');
        }
    }
}

function main(array $args): int
{
    $timeout = 0;
    if ($args && str_starts_with($args[0], '--timeout=')) {
        $timeout = (int)substr(array_shift($args), strlen('--timeout='));
    }
    if ($args === ['--keep-alive']) {
        keep_alive($timeout);
        return 0;
    }
    if (count($args) !== 3 || $args[1] !== '--') {
        fwrite(STDERR, "usage: pipe.php --timeout=<s> (<sender> -- <recipient> | --keep-alive)\n");
        return 2;
    }
    arm_timeout($timeout);
    $message = stream_get_contents(STDIN);
    if ($message === false || $message === '') {
        fwrite(STDERR, "pipe.php: empty message\n");
        return 1;
    }
    $db = connect();
    $recipient = lookup_recipient($db, $args[2]);
    if ($recipient === null) {
        fwrite(STDERR, "pipe.php: no local mailbox for the recipient\n");
        return 1;
    }
    file_message($db, $recipient, $message);
    return 0;
}

try {
    exit(main(array_slice($argv, 1)));
} catch (Throwable $e) {
    fwrite(STDERR, 'pipe.php: ' . $e->getMessage() . "\n");
    exit(1);
}
