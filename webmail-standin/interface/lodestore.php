<?php
// Storage node client of the delivery script stand-in: the node's line
// protocol with the binary parameter and result encoding, as the mail
// server speaks it.  Every failure throws RuntimeException; the token is
// never printed.

declare(strict_types=1);

final class StandinNode
{
    private $sock;

    public function __construct(string $host, int $port, string $token, int $timeout = 10)
    {
        $sock = @stream_socket_client("tcp://$host:$port", $errno, $errstr, $timeout);
        if ($sock === false) {
            throw new RuntimeException("storage node $host:$port unreachable: $errstr");
        }
        stream_set_timeout($sock, $timeout);
        $this->sock = $sock;
        $this->expect($this->line(), 'greeting');
        $this->send("AUTH $token\n");
        $this->expect($this->line(), 'AUTH');
    }

    public function __destruct()
    {
        if ($this->sock) {
            @fwrite($this->sock, "QUIT\n");
            @fclose($this->sock);
        }
    }

    // The node's answer to a command line: true for "200".
    public function command(string $line): bool
    {
        $this->send("$line\n");
        return str_starts_with($this->line(), '200');
    }

    // Opens the user's database, creating the user first when needed.
    public function openUser(int $userId): void
    {
        if (!$this->command("USER_EXISTS $userId") && !$this->command("USER_CREATE $userId")) {
            throw new RuntimeException('storage node refused to create the user');
        }
        $this->send("DB_OPEN $userId 0\n");
        $this->expect($this->line(), 'DB_OPEN');
    }

    // Runs `sql` with "?" placeholders; params are ints or strings.  Rows
    // as arrays of strings (null for NULL), field-name row dropped.
    public function query(string $sql, array $params = []): array
    {
        $data = pack('V', strlen($sql)) . $sql;
        foreach ($params as $p) {
            $data .= is_int($p) ? chr(10) . pack('l', $p) : chr(13) . pack('V', strlen((string)$p)) . $p;
        }
        $this->send('DB_QUERY ' . (strlen($data)) . "\n");
        $this->expect($this->line(), 'DB_QUERY');
        $this->send($data);
        $this->expect($this->line(), 'query');
        return $this->result();
    }

    public function number(string $command): int
    {
        $this->send("$command\n");
        $answer = $this->expect($this->line(), $command);
        return (int)substr($answer, 4);
    }

    private function send(string $data): void
    {
        for ($sent = 0; $sent < strlen($data); $sent += $n) {
            $n = fwrite($this->sock, substr($data, $sent));
            if ($n === false || $n === 0) {
                throw new RuntimeException('storage node connection lost');
            }
        }
    }

    private function line(): string
    {
        $line = fgets($this->sock, 1024);
        return $line === false ? '' : rtrim($line, "\r\n");
    }

    private function expect(string $answer, string $what): string
    {
        if (!str_starts_with($answer, '200')) {
            throw new RuntimeException("storage node refused $what: " . ($answer === '' ? '(no answer)' : $answer));
        }
        return $answer;
    }

    private function read(int $n): string
    {
        $data = '';
        while (strlen($data) < $n) {
            $piece = fread($this->sock, $n - strlen($data));
            if ($piece === false || $piece === '') {
                throw new RuntimeException('storage node result cut short');
            }
            $data .= $piece;
        }
        return $data;
    }

    private function result(): array
    {
        $rows = [];
        $row = [];
        $names = null;
        for (;;) {
            $type = ord($this->read(1));
            switch ($type) {
                case 0: $row[] = null; break;
                case 10: $row[] = (string)unpack('l', $this->read(4))[1]; break;
                case 11: $row[] = sprintf('%f', unpack('e', $this->read(8))[1]); break;
                case 12:
                case 13:
                    $n = unpack('l', $this->read(4))[1];
                    if ($n < 0 || $n > 268435456) {
                        throw new RuntimeException('storage node sent a bad length');
                    }
                    $row[] = $n === 0 ? '' : $this->read($n);
                    break;
                case 1:
                case 2:
                    if ($row) {
                        if ($names === null) {
                            $names = $row;
                        } else {
                            $rows[] = $row;
                        }
                        $row = [];
                    }
                    if ($type === 2) {
                        return $rows;
                    }
                    break;
                default:
                    throw new RuntimeException("storage node sent value type $type");
            }
        }
    }
}

// The node of a user placed on one, [host, port, token], or null.
function standin_user_node(mysqli $db, int $userId): ?array
{
    $has = $db->query("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() " .
                      "AND TABLE_NAME = 'vq60_users' AND COLUMN_NAME = 'storage_node'")->fetch_row();
    if ((int)$has[0] === 0) {
        return null;
    }
    $stmt = $db->prepare('SELECT n.hostname, n.port, n.auth_token FROM vq60_users u ' .
                         'JOIN vq60_storage_nodes n ON n.nodeid = u.storage_node WHERE u.id = ? AND u.storage_node > 0');
    $stmt->bind_param('i', $userId);
    $stmt->execute();
    return $stmt->get_result()->fetch_row() ?: null;
}
