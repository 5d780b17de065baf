<?php
// Blob stores as the webmail reads them: provider 0, one file per blob
// below the data folder; provider 1, one SQLite database per user with the
// table [blobs] ([type], [id], [flags] (1 = zlib-compressed), [size],
// [data]).  Paths follow the data folder's flat or structured layout.
//
// Command line (used by the tests):
//   php blobstore.php <datafolder> <provider> <type> <id> <userid>
// writes the blob to standard output; exit 1 when it is missing or damaged.

declare(strict_types=1);

// The structured form of a path: two-digit groups as directories.
function standin_structured(string $dataFolder, int $id, string $ext): string
{
    $groups = str_split((string)$id, 2);
    $last = array_pop($groups);
    return $dataFolder . ($groups ? implode('/', $groups) . '/' : '') . $last . '.' . $ext;
}

// Where an existing file lies: the flat path first, then the structured one.
function standin_existing_path(string $dataFolder, int $id, string $ext): ?string
{
    foreach ([$dataFolder . $id . '.' . $ext, standin_structured($dataFolder, $id, $ext)] as $path) {
        if (is_file($path)) {
            return $path;
        }
    }
    return null;
}

function standin_load_blob(string $dataFolder, int $provider, int $type, int $id, int $userId): ?string
{
    if ($provider === 0) {
        $path = standin_existing_path($dataFolder, $id, $type === 1 ? 'dsk' : 'msg');
        return $path === null ? null : file_get_contents($path);
    }
    $path = standin_existing_path($dataFolder, $userId, 'blobdb');
    if ($path === null) {
        return null;
    }
    $db = new SQLite3($path, SQLITE3_OPEN_READONLY);
    $db->busyTimeout(15000);
    $stmt = $db->prepare('SELECT [data],[flags],[size] FROM [blobs] WHERE [type]=:type AND [id]=:id');
    $stmt->bindValue(':type', $type, SQLITE3_INTEGER);
    $stmt->bindValue(':id', $id, SQLITE3_INTEGER);
    $row = $stmt->execute()->fetchArray(SQLITE3_NUM);
    if ($row === false) {
        return null;
    }
    $data = (string)$row[0];
    if (((int)$row[1] & 1) !== 0) {
        $data = @zlib_decode($data);
        if ($data === false || strlen($data) !== (int)$row[2]) {
            return null;
        }
    }
    return $data;
}

if (PHP_SAPI === 'cli' && realpath($_SERVER['SCRIPT_FILENAME'] ?? '') === __FILE__) {
    [$dataFolder, $provider, $type, $id, $userId] = array_slice($argv, 1) + array_fill(0, 5, '0');
    $blob = standin_load_blob($dataFolder, (int)$provider, (int)$type, (int)$id, (int)$userId);
    if ($blob === null) {
        fwrite(STDERR, "no such blob\n");
        exit(1);
    }
    fwrite(STDOUT, $blob);
    exit(0);
}
