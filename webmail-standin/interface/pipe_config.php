<?php
// Database settings of the delivery script stand-in (pipe.php).
//
// Read from an INI file - the one named by the environment variable
// KRV_PIPE_CONFIG, else pipe.ini next to this file (optional) - then
// overridden key by key by the environment variables KRV_PIPE_DB_HOST,
// KRV_PIPE_DB_PORT, KRV_PIPE_DB_SOCKET, KRV_PIPE_DB_USER,
// KRV_PIPE_DB_PASSWORD and KRV_PIPE_DB_NAME.  INI values are taken
// literally (an enclosing pair of double quotes is removed).  Throws
// RuntimeException when a named file cannot be read or parsed.

declare(strict_types=1);

function standin_config(): array
{
    $values = [
        'db_host' => 'localhost',
        'db_port' => '3306',
        'db_socket' => '',  // mysqli's default socket when empty
        'db_user' => '',
        'db_password' => '',
        'db_name' => '',
    ];

    $named = getenv('KRV_PIPE_CONFIG');
    $file = ($named !== false && $named !== '') ? $named : __DIR__ . '/pipe.ini';
    if (is_file($file) || $file === $named) {
        $ini = @parse_ini_file($file, false, INI_SCANNER_RAW);
        if ($ini === false) {
            throw new RuntimeException("cannot read configuration file $file");
        }
        foreach ($values as $key => $_) {
            if (isset($ini[$key])) {
                $values[$key] = (string)$ini[$key];
            }
        }
    }

    foreach ($values as $key => $_) {
        $env = getenv('KRV_PIPE_' . strtoupper($key));
        if ($env !== false) {
            $values[$key] = $env;
        }
    }
    return $values;
}
