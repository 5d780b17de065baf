-- Minimal content for a fresh database made from schema.sql: the two
-- preference rows, one local domain, one group and one user
-- (user@example.test, password 'secret', salted).  Tests change what they
-- need on top of this.

SET NAMES latin1;

INSERT INTO `vq60_prefs`
  (`datafolder`, `storein`, `domains`, `vqmta_host`, `structstorage`,
   `selffolder`, `blocked`, `blobstorage_provider`,
   `blobstorage_provider_webdisk`, `blobstorage_compress`,
   `blobstorage_webdisk_compress`)
VALUES
  ('/tmp/korvane-data', 'db', 'example.test', 'mail.example.test', 'no',
   '/tmp/korvane-webmail/', '', 0,
   0, 'no',
   'no');

INSERT INTO `vq60_krv_prefs` SET
  `pop3greeting`              = 'Korvane POP3 server ready',
  `imapgreeting`              = 'Korvane IMAP server ready',
  `loglevel`                  = 7,
  `altpop3`                   = 0,
  `minpop3`                   = 0,
  `minimap`                   = 0,
  `smtpgreeting`              = 'Korvane ESMTP server ready',
  `smtp_greeting_delay`       = 0,
  `grey_interval`             = 300,
  `grey_wait_time`            = 86400,
  `grey_good_time`            = 2592000,
  `grey_enabled`              = 0,
  `smtp_auth_enabled`         = 1,
  `pop3_timeout`              = 300,
  `imap_timeout`              = 300,
  `smtp_timeout`              = 300,
  `queue_interval`            = 60,
  `queue_lifetime`            = 432000,
  `queue_retry`               = 900,
  `smtp_error_delay`          = 1,
  `smtp_error_softlimit`      = 10,
  `smtp_error_hardlimit`      = 25,
  `php_path`                  = '/usr/bin/php',
  `outbound_target`           = 0,
  `outbound_sendmail_path`    = '/bin/false',  -- never the machine's own sendmail
  `outbound_smtp_relay_host`  = '',
  `outbound_smtp_relay_port`  = 25,
  `smtp_recipient_limit`      = 100,
  `smtp_size_limit`           = 26214400,
  `imap_idle_poll`            = 15,
  `queue_timeout`             = 120,
  `smtp_reversedns`           = 0,
  `outbound_add_signature`    = 0,
  `outbound_signature_sep`    = '',
  `imap_folder_sent`          = 'Sent',
  `imap_folder_spam`          = 'Spam',
  `imap_folder_drafts`        = 'Drafts',
  `imap_folder_trash`         = 'Trash',
  `outbound_smtp_relay_auth`  = 0,
  `outbound_smtp_relay_user`  = '',
  `outbound_smtp_relay_pass`  = '',
  `ftpgreeting`               = 'Korvane FTP server ready',
  `ftp_timeout`               = 300,
  `inbound_reuse_process`     = 0,
  `failban_time`              = 600,
  `failban_bantime`           = 1800,
  `failban_types`             = 15,
  `failban_attempts`          = 5,
  `random_queue_id`           = 0,
  `received_header_no_expose` = 0,
  `imap_idle_mysqlclose`      = 1,
  `queue_mysqlclose`          = 0,
  `imap_mysqlclose`           = 0,
  `imap_intelligentfolders`   = 1,
  `smtp_check_helo`           = 0,
  `inbound_headers`           = '',
  `outbound_headers`          = '',
  `spf_enable`                = 0,
  `spf_disable_greylisting`   = 0,
  `spf_reject_mails`          = 0,
  `spf_inject_header`         = 1,
  `queue_threads`             = 2,
  `queue_maxthreads`          = 8,
  `pop3_folders`              = '0',
  `user_chosepop3folders`     = 0,
  `outbound_smtp_usetls`      = 1,
  `imap_autoexpunge`          = 0,
  `imap_limit`                = 0,
  `user_choseimaplimit`       = 0,
  `smtp_hop_limit`            = 30,
  `smtp_auth_no_received`     = 0,
  `ssl_cipher_list`           = '',
  `imap_uids_initialized`     = 0,
  `apns_enable`               = 0,
  `apns_host`                 = '',
  `apns_port`                 = 2195,
  `apns_certificate`          = '',
  `apns_privatekey`           = '',
  `control_addr`              = '',
  `smtp_reject_noreversedns`  = 0,
  `outbound_smtp_usedane`     = 0,
  `outbound_smtp_usednssec`   = 0,
  `control_port`              = 0,
  `control_secret`            = '';

INSERT INTO `vq60_domains` (`domain`) VALUES ('example.test');

-- 100 MB mailbox, 25 MB per message, 50 recipients per message.
INSERT INTO `vq60_gruppen`
  (`id`, `titel`, `storage`, `smtp`, `pop3`, `imap`, `share`, `webdisk`,
   `traffic`, `anlagen`, `max_recps`)
VALUES
  (1, 'Default', 104857600, 'yes', 'yes', 'yes', 'no', 0,
   0, 26214400, 50);

-- Logins do not wait for a first web login.
INSERT INTO `vq60_groupoptions` (`gruppe`, `module`, `key`, `value`)
VALUES (1, 'KorvaneAdmin', 'require_weblogin', '0');

INSERT INTO `vq60_users`
  (`id`, `email`, `passwort`, `passwort_salt`, `locked`, `gesperrt`, `gruppe`)
VALUES
  (1, 'user@example.test', MD5(CONCAT(MD5('secret'), 'xyzsalt')), 'xyzsalt',
   'no', 'no', 1);
