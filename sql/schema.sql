-- Webmail database schema used by the test suites and the local run:
-- the webmail tables (vq60_*) the server reads and updates, and the
-- server's own tables (vq60_krv_*).  Loaded into an existing, selected
-- database (scripts/testdb.sh createdb).  Text is latin1 bytes; yes/no
-- flags of the webmail are the strings 'yes'/'no', flags of the server are
-- 0/1; times are unix seconds.  Every column has a default so that an
-- insert naming only some columns works in strict mode too.

SET NAMES latin1;

-- ---------------------------------------------------------------------------
-- Webmail tables
-- ---------------------------------------------------------------------------

CREATE TABLE `vq60_users` (
  `id`                           INT          NOT NULL AUTO_INCREMENT,
  `email`                        VARCHAR(255) NOT NULL DEFAULT '',
  `passwort`                     VARCHAR(64)  NOT NULL DEFAULT '',
  `passwort_salt`                VARCHAR(64)  NOT NULL DEFAULT '',
  `locked`                       VARCHAR(8)   NOT NULL DEFAULT 'no',
  `gesperrt`                     VARCHAR(16)  NOT NULL DEFAULT 'no',
  `gruppe`                       INT          NOT NULL DEFAULT 0,
  `mailspace_used`               BIGINT       NOT NULL DEFAULT 0,
  `mailspace_add`                BIGINT       NOT NULL DEFAULT 0,
  `storage_node`                 INT          NOT NULL DEFAULT 0,
  `saliase`                      TEXT         NOT NULL DEFAULT '',
  `mailbox_generation`           INT          NOT NULL DEFAULT 0,
  `mailbox_structure_generation` INT          NOT NULL DEFAULT 0,
  `lastlogin`                    INT          NOT NULL DEFAULT 0,
  `last_pop3`                    INT          NOT NULL DEFAULT 0,
  `last_imap`                    INT          NOT NULL DEFAULT 0,
  `last_smtp`                    INT          NOT NULL DEFAULT 0,
  `today_sent`                   INT          NOT NULL DEFAULT 0,
  `today_key`                    VARCHAR(16)  NOT NULL DEFAULT '',
  `sent_mails`                   INT          NOT NULL DEFAULT 0,
  `mta_sentmails`                INT          NOT NULL DEFAULT 0,
  `traffic_up`                   BIGINT       NOT NULL DEFAULT 0,
  `traffic_down`                 BIGINT       NOT NULL DEFAULT 0,
  `traffic_add`                  BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `email` (`email`),
  KEY `gruppe` (`gruppe`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_gruppen` (
  `id`               INT          NOT NULL AUTO_INCREMENT,
  `titel`            VARCHAR(128) NOT NULL DEFAULT '',
  `storage`          BIGINT       NOT NULL DEFAULT 0,
  `smtp`             VARCHAR(8)   NOT NULL DEFAULT 'no',
  `pop3`             VARCHAR(8)   NOT NULL DEFAULT 'no',
  `imap`             VARCHAR(8)   NOT NULL DEFAULT 'no',
  `share`            VARCHAR(8)   NOT NULL DEFAULT 'no',
  `webdisk`          BIGINT       NOT NULL DEFAULT 0,
  `traffic`          BIGINT       NOT NULL DEFAULT 0,
  `wd_open_kbs`      INT          NOT NULL DEFAULT 0,
  `anlagen`          INT          NOT NULL DEFAULT 0,
  `send_limit`       INT          NOT NULL DEFAULT 0,
  `send_limit_count` INT          NOT NULL DEFAULT 0,
  `send_limit_time`  INT          NOT NULL DEFAULT 0,
  `max_recps`        INT          NOT NULL DEFAULT 0,
  `signatur`         TEXT         NOT NULL DEFAULT '',
  `saliase`          TEXT         NOT NULL DEFAULT '',
  `abuseprotect`     VARCHAR(8)   NOT NULL DEFAULT 'no',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_groupoptions` (
  `id`     INT          NOT NULL AUTO_INCREMENT,
  `gruppe` INT          NOT NULL DEFAULT 0,
  `module` VARCHAR(64)  NOT NULL DEFAULT '',
  `key`    VARCHAR(64)  NOT NULL DEFAULT '',
  `value`  TEXT         NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `gruppe_module_key` (`gruppe`, `module`, `key`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- REPLACE INTO (FTP last login) relies on the primary key.
CREATE TABLE `vq60_userprefs` (
  `userid` INT         NOT NULL DEFAULT 0,
  `key`    VARCHAR(64) NOT NULL DEFAULT '',
  `value`  TEXT        NOT NULL DEFAULT '',
  PRIMARY KEY (`userid`, `key`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_aliase` (
  `id`    INT          NOT NULL AUTO_INCREMENT,
  `user`  INT          NOT NULL DEFAULT 0,
  `email` VARCHAR(255) NOT NULL DEFAULT '',
  `type`  INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `email` (`email`),
  KEY `user` (`user`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_domains` (
  `id`     INT          NOT NULL AUTO_INCREMENT,
  `domain` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `domain` (`domain`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_workgroups` (
  `id`    INT          NOT NULL AUTO_INCREMENT,
  `titel` VARCHAR(128) NOT NULL DEFAULT '',
  `email` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `email` (`email`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- One row.  No id column: the server turns every column it selects into a
-- configuration key.
CREATE TABLE `vq60_prefs` (
  `datafolder`                   VARCHAR(255) NOT NULL DEFAULT '',
  `storein`                      VARCHAR(8)   NOT NULL DEFAULT 'db',
  `domains`                      TEXT         NOT NULL DEFAULT '',
  `vqmta_host`                   VARCHAR(255) NOT NULL DEFAULT '',
  `structstorage`                VARCHAR(8)   NOT NULL DEFAULT 'no',
  `selffolder`                   VARCHAR(255) NOT NULL DEFAULT '',
  `blocked`                      TEXT         NOT NULL DEFAULT '',
  `blobstorage_provider`         INT          NOT NULL DEFAULT 0,
  `blobstorage_provider_webdisk` INT          NOT NULL DEFAULT 0,
  `blobstorage_compress`         VARCHAR(8)   NOT NULL DEFAULT 'no',
  `blobstorage_webdisk_compress` VARCHAR(8)   NOT NULL DEFAULT 'no'
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Message index; `body` holds the source byte-exact, or 'file'.
CREATE TABLE `vq60_mails` (
  `id`          INT          NOT NULL AUTO_INCREMENT,
  `userid`      INT          NOT NULL DEFAULT 0,
  `folder`      INT          NOT NULL DEFAULT 0,
  `betreff`     TEXT         NOT NULL DEFAULT '',
  `von`         TEXT         NOT NULL DEFAULT '',
  `an`          TEXT         NOT NULL DEFAULT '',
  `cc`          TEXT         NOT NULL DEFAULT '',
  `body`        LONGBLOB     NOT NULL DEFAULT '',
  `datum`       INT          NOT NULL DEFAULT 0,
  `trashstamp`  INT          NOT NULL DEFAULT 0,
  `priority`    VARCHAR(16)  NOT NULL DEFAULT 'normal',
  `fetched`     INT          NOT NULL DEFAULT 0,
  `msg_id`      VARCHAR(255) NOT NULL DEFAULT '',
  `virnam`      VARCHAR(255) NOT NULL DEFAULT '',
  `trained`     INT          NOT NULL DEFAULT 0,
  `refs`        TEXT         NOT NULL DEFAULT '',
  `flags`       INT          NOT NULL DEFAULT 0,
  `size`        INT          NOT NULL DEFAULT 0,
  `blobstorage` INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `userid_folder` (`userid`, `folder`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_attachments` (
  `id`          INT          NOT NULL AUTO_INCREMENT,
  `mailid`      INT          NOT NULL DEFAULT 0,
  `userid`      INT          NOT NULL DEFAULT 0,
  `filename`    VARCHAR(255) NOT NULL DEFAULT '',
  `contenttype` VARCHAR(128) NOT NULL DEFAULT '',
  `size`        INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `mailid_userid` (`mailid`, `userid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_folders` (
  `id`               INT          NOT NULL AUTO_INCREMENT,
  `userid`           INT          NOT NULL DEFAULT 0,
  `titel`            VARCHAR(255) NOT NULL DEFAULT '',
  `parent`           INT          NOT NULL DEFAULT -1,
  `subscribed`       INT          NOT NULL DEFAULT 0,
  `intelligent`      INT          NOT NULL DEFAULT 0,
  `intelligent_link` INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `userid_parent` (`userid`, `parent`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_folder_conditions` (
  `id`     INT          NOT NULL AUTO_INCREMENT,
  `folder` INT          NOT NULL DEFAULT 0,
  `field`  INT          NOT NULL DEFAULT 0,
  `op`     INT          NOT NULL DEFAULT 0,
  `val`    VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `folder` (`folder`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_diskfolders` (
  `id`     INT          NOT NULL AUTO_INCREMENT,
  `user`   INT          NOT NULL DEFAULT 0,
  `parent` INT          NOT NULL DEFAULT 0,
  `titel`  VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `parent_titel` (`parent`, `titel`),
  KEY `user` (`user`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_diskfiles` (
  `id`          INT          NOT NULL AUTO_INCREMENT,
  `user`        INT          NOT NULL DEFAULT 0,
  `ordner`      INT          NOT NULL DEFAULT 0,
  `dateiname`   VARCHAR(255) NOT NULL DEFAULT '',
  `size`        BIGINT       NOT NULL DEFAULT 0,
  `contenttype` VARCHAR(128) NOT NULL DEFAULT 'application/octet-stream',
  `blobstorage` INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `user_ordner` (`user`, `ordner`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Optional: its presence switches sending statistics to this table.
CREATE TABLE `vq60_sendstats` (
  `sendstatid` INT NOT NULL AUTO_INCREMENT,
  `userid`     INT NOT NULL DEFAULT 0,
  `recipients` INT NOT NULL DEFAULT 0,
  `time`       INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`sendstatid`),
  KEY `userid_time` (`userid`, `time`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Optional: delivery status of sent mail shown in the webmail.
CREATE TABLE `vq60_maildeliverystatus` (
  `deliverystatusid` INT          NOT NULL AUTO_INCREMENT,
  `userid`           INT          NOT NULL DEFAULT 0,
  `status`           INT          NOT NULL DEFAULT 0,
  `delivered_to`     VARCHAR(255) NOT NULL DEFAULT '',
  `updated`          INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`deliverystatusid`),
  KEY `userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_abuse_points` (
  `id`      INT  NOT NULL AUTO_INCREMENT,
  `userid`  INT  NOT NULL DEFAULT 0,
  `date`    INT  NOT NULL DEFAULT 0,
  `type`    INT  NOT NULL DEFAULT 0,
  `points`  INT  NOT NULL DEFAULT 0,
  `comment` TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `userid_date` (`userid`, `date`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Optional: abuse points are available only with the `prefs` column.
CREATE TABLE `vq60_abuse_points_config` (
  `type`   INT  NOT NULL,
  `points` INT  NOT NULL DEFAULT 0,
  `prefs`  TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`type`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_storage_nodes` (
  `nodeid`     INT          NOT NULL AUTO_INCREMENT,
  `hostname`   VARCHAR(255) NOT NULL DEFAULT '',
  `port`       INT          NOT NULL DEFAULT 0,
  `auth_token` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`nodeid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Optional: its presence switches blob storage on.
CREATE TABLE `vq60_blobstate` (
  `id`       INT NOT NULL AUTO_INCREMENT,
  `userid`   INT NOT NULL DEFAULT 0,
  `provider` INT NOT NULL DEFAULT 0,
  `state`    INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- ---------------------------------------------------------------------------
-- Server tables
-- ---------------------------------------------------------------------------

-- One row.  No id column, as with vq60_prefs.  Flags are 0/1.
CREATE TABLE `vq60_krv_prefs` (
  `pop3greeting`              VARCHAR(255)  NOT NULL DEFAULT '',
  `imapgreeting`              VARCHAR(255)  NOT NULL DEFAULT '',
  `loglevel`                  INT           NOT NULL DEFAULT 7,
  `altpop3`                   INT           NOT NULL DEFAULT 0,
  `minpop3`                   INT           NOT NULL DEFAULT 0,
  `minimap`                   INT           NOT NULL DEFAULT 0,
  `smtpgreeting`              VARCHAR(255)  NOT NULL DEFAULT '',
  `smtp_greeting_delay`       INT           NOT NULL DEFAULT 0,
  `grey_interval`             INT           NOT NULL DEFAULT 300,
  `grey_wait_time`            INT           NOT NULL DEFAULT 86400,
  `grey_good_time`            INT           NOT NULL DEFAULT 2592000,
  `grey_enabled`              INT           NOT NULL DEFAULT 0,
  `smtp_auth_enabled`         INT           NOT NULL DEFAULT 1,
  `pop3_timeout`              INT           NOT NULL DEFAULT 300,
  `imap_timeout`              INT           NOT NULL DEFAULT 300,
  `smtp_timeout`              INT           NOT NULL DEFAULT 300,
  `queue_interval`            INT           NOT NULL DEFAULT 60,
  `queue_lifetime`            INT           NOT NULL DEFAULT 432000,
  `queue_retry`               INT           NOT NULL DEFAULT 900,
  `smtp_error_delay`          INT           NOT NULL DEFAULT 1,
  `smtp_error_softlimit`      INT           NOT NULL DEFAULT 10,
  `smtp_error_hardlimit`      INT           NOT NULL DEFAULT 25,
  `php_path`                  VARCHAR(255)  NOT NULL DEFAULT '/usr/bin/php',
  `outbound_target`           INT           NOT NULL DEFAULT 0,
  `outbound_sendmail_path`    VARCHAR(255)  NOT NULL DEFAULT '/usr/sbin/sendmail',
  `outbound_smtp_relay_host`  VARCHAR(255)  NOT NULL DEFAULT '',
  `outbound_smtp_relay_port`  INT           NOT NULL DEFAULT 25,
  `smtp_recipient_limit`      INT           NOT NULL DEFAULT 0,
  `smtp_size_limit`           INT           NOT NULL DEFAULT 0,
  `imap_idle_poll`            INT           NOT NULL DEFAULT 15,
  `queue_timeout`             INT           NOT NULL DEFAULT 120,
  `smtp_reversedns`           INT           NOT NULL DEFAULT 0,
  `outbound_add_signature`    INT           NOT NULL DEFAULT 0,
  `outbound_signature_sep`    VARCHAR(255)  NOT NULL DEFAULT '',
  `imap_folder_sent`          VARCHAR(127)  NOT NULL DEFAULT 'Sent',
  `imap_folder_spam`          VARCHAR(127)  NOT NULL DEFAULT 'Spam',
  `imap_folder_drafts`        VARCHAR(127)  NOT NULL DEFAULT 'Drafts',
  `imap_folder_trash`         VARCHAR(127)  NOT NULL DEFAULT 'Trash',
  `outbound_smtp_relay_auth`  INT           NOT NULL DEFAULT 0,
  `outbound_smtp_relay_user`  VARCHAR(255)  NOT NULL DEFAULT '',
  `outbound_smtp_relay_pass`  VARCHAR(255)  NOT NULL DEFAULT '',
  `ftpgreeting`               VARCHAR(255)  NOT NULL DEFAULT '',
  `ftp_timeout`               INT           NOT NULL DEFAULT 300,
  `inbound_reuse_process`     INT           NOT NULL DEFAULT 0,
  `failban_time`              INT           NOT NULL DEFAULT 600,
  `failban_bantime`           INT           NOT NULL DEFAULT 1800,
  `failban_types`             INT           NOT NULL DEFAULT 15,
  `failban_attempts`          INT           NOT NULL DEFAULT 5,
  `random_queue_id`           INT           NOT NULL DEFAULT 0,
  `received_header_no_expose` INT           NOT NULL DEFAULT 0,
  `imap_idle_mysqlclose`      INT           NOT NULL DEFAULT 1,
  `queue_mysqlclose`          INT           NOT NULL DEFAULT 0,
  `imap_mysqlclose`           INT           NOT NULL DEFAULT 0,
  `imap_intelligentfolders`   INT           NOT NULL DEFAULT 1,
  `smtp_check_helo`           INT           NOT NULL DEFAULT 0,
  `inbound_headers`           TEXT          NOT NULL DEFAULT '',
  `outbound_headers`          TEXT          NOT NULL DEFAULT '',
  `spf_enable`                INT           NOT NULL DEFAULT 0,
  `spf_disable_greylisting`   INT           NOT NULL DEFAULT 0,
  `spf_reject_mails`          INT           NOT NULL DEFAULT 0,
  `spf_inject_header`         INT           NOT NULL DEFAULT 1,
  `queue_threads`             INT           NOT NULL DEFAULT 2,
  `queue_maxthreads`          INT           NOT NULL DEFAULT 8,
  `pop3_folders`              VARCHAR(255)  NOT NULL DEFAULT '0',
  `user_chosepop3folders`     INT           NOT NULL DEFAULT 0,
  `outbound_smtp_usetls`      INT           NOT NULL DEFAULT 1,
  `imap_autoexpunge`          INT           NOT NULL DEFAULT 0,
  `imap_limit`                INT           NOT NULL DEFAULT 0,
  `user_choseimaplimit`       INT           NOT NULL DEFAULT 0,
  `smtp_hop_limit`            INT           NOT NULL DEFAULT 30,
  `smtp_auth_no_received`     INT           NOT NULL DEFAULT 0,
  `ssl_cipher_list`           VARCHAR(1024) NOT NULL DEFAULT '',
  `imap_uids_initialized`     INT           NOT NULL DEFAULT 0,
  `apns_enable`               INT           NOT NULL DEFAULT 0,
  `apns_host`                 VARCHAR(255)  NOT NULL DEFAULT '',
  `apns_port`                 INT           NOT NULL DEFAULT 2195,
  `apns_certificate`          TEXT          NOT NULL DEFAULT '',
  `apns_privatekey`           TEXT          NOT NULL DEFAULT '',
  `control_addr`              VARCHAR(64)   NOT NULL DEFAULT '',
  `smtp_reject_noreversedns`  INT           NOT NULL DEFAULT 0,
  `outbound_smtp_usedane`     INT           NOT NULL DEFAULT 0,
  `outbound_smtp_usednssec`   INT           NOT NULL DEFAULT 0,
  `control_port`              INT           NOT NULL DEFAULT 0,
  `control_secret`            VARCHAR(64)   NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- One row per message and recipient.  Ids are auto-increment values or
-- random ids chosen by the enqueuer (explicit ids are accepted).
CREATE TABLE `vq60_krv_queue` (
  `id`                   INT          NOT NULL AUTO_INCREMENT,
  `active`               TINYINT      NOT NULL DEFAULT 0,
  `deleted`              TINYINT      NOT NULL DEFAULT 0,
  `type`                 TINYINT      NOT NULL DEFAULT 0,
  `date`                 INT          NOT NULL DEFAULT 0,
  `size`                 INT          NOT NULL DEFAULT 0,
  `from`                 VARCHAR(255) NOT NULL DEFAULT '',
  `to`                   VARCHAR(255) NOT NULL DEFAULT '',
  `to_domain`            VARCHAR(255) NOT NULL DEFAULT '',
  `attempts`             INT          NOT NULL DEFAULT 0,
  `last_attempt`         INT          NOT NULL DEFAULT 0,
  `last_status`          TINYINT      NOT NULL DEFAULT 0,
  `last_status_info`     TEXT         NOT NULL DEFAULT '',
  `last_status_code`     VARCHAR(16)  NOT NULL DEFAULT '',
  `last_diagnostic_code` TEXT         NOT NULL DEFAULT '',
  `smtp_user`            INT          NOT NULL DEFAULT 0,
  `velquist_user`        INT          NOT NULL DEFAULT 0,
  `deliverystatusid`     INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `active_due` (`active`, `last_attempt`),
  KEY `to_domain` (`to_domain`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Message id -> IMAP UID.  The first-time initialisation inserts explicit
-- uids equal to the message ids.
CREATE TABLE `vq60_krv_imapuid` (
  `imapuid` INT NOT NULL AUTO_INCREMENT,
  `mailid`  INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`imapuid`),
  UNIQUE KEY `mailid` (`mailid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- `ip`: IPv4 as the signed decimal of its network-order bytes, 0 for IPv6
-- rows; `ip6`: 32 hex digits, empty for IPv4 rows.
CREATE TABLE `vq60_krv_greylist` (
  `id`        INT         NOT NULL AUTO_INCREMENT,
  `ip`        INT         NOT NULL DEFAULT 0,
  `ip6`       VARCHAR(32) NOT NULL DEFAULT '',
  `time`      INT         NOT NULL DEFAULT 0,
  `confirmed` TINYINT     NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `addr` (`ip`, `ip6`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- One row per address and type, defined as the webmail defines it: no key
-- on the address.  The server counts a failure under a named lock for the
-- address and type (GET_LOCK), not through an index.
CREATE TABLE `vq60_krv_failban` (
  `id`           INT         NOT NULL AUTO_INCREMENT,
  `ip`           INT         NOT NULL DEFAULT 0,
  `ip6`          VARCHAR(32) NOT NULL DEFAULT '',
  `type`         INT         NOT NULL DEFAULT 0,
  `entry_date`   INT         NOT NULL DEFAULT 0,
  `last_update`  INT         NOT NULL DEFAULT 0,
  `banned_until` INT         NOT NULL DEFAULT 0,
  `attempts`     INT         NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_smtpstats` (
  `statid`     INT NOT NULL AUTO_INCREMENT,
  `userid`     INT NOT NULL DEFAULT 0,
  `recipients` INT NOT NULL DEFAULT 0,
  `time`       INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`statid`),
  KEY `userid_time` (`userid`, `time`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Daily traffic per component; sessions add to the row of the day
-- (INSERT ... ON DUPLICATE KEY UPDATE on the unique key).
CREATE TABLE `vq60_krv_stats` (
  `id`          INT             NOT NULL AUTO_INCREMENT,
  `date`        DATE            NOT NULL,
  `component`   INT             NOT NULL DEFAULT 0,
  `connections` INT             NOT NULL DEFAULT 0,
  `in`          BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `out`         BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `date_component` (`date`, `component`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_logs` (
  `id`         INT  NOT NULL AUTO_INCREMENT,
  `iComponent` INT  NOT NULL DEFAULT 0,
  `iSeverity`  INT  NOT NULL DEFAULT 0,
  `iDate`      INT  NOT NULL DEFAULT 0,
  `szEntry`    TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `iDate` (`iDate`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Plugin registry, written with REPLACE INTO keyed by file name.
CREATE TABLE `vq60_krv_mods` (
  `filename`       VARCHAR(255) NOT NULL,
  `name`           VARCHAR(255) NOT NULL DEFAULT '',
  `title`          VARCHAR(255) NOT NULL DEFAULT '',
  `version`        VARCHAR(64)  NOT NULL DEFAULT '',
  `author`         VARCHAR(255) NOT NULL DEFAULT '',
  `author_website` VARCHAR(255) NOT NULL DEFAULT '',
  `update_url`     VARCHAR(255) NOT NULL DEFAULT '',
  `active`         TINYINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (`filename`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_apns_subscription` (
  `subscriptionid` INT          NOT NULL AUTO_INCREMENT,
  `userid`         INT          NOT NULL DEFAULT 0,
  `account_id`     VARCHAR(255) NOT NULL DEFAULT '',
  `device_token`   VARCHAR(255) NOT NULL DEFAULT '',
  `subtopic`       VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`subscriptionid`),
  KEY `userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_apns_subscription_folder` (
  `folderid`       INT NOT NULL DEFAULT 0,
  `subscriptionid` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`subscriptionid`, `folderid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Peer classification by subnet; read in insertion (id) order.
CREATE TABLE `vq60_krv_subnets` (
  `id`             INT         NOT NULL AUTO_INCREMENT,
  `ip`             VARCHAR(64) NOT NULL DEFAULT '',
  `mask`           VARCHAR(64) NOT NULL DEFAULT '',
  `classification` INT         NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_dnsbl` (
  `id`             INT          NOT NULL AUTO_INCREMENT,
  `host`           VARCHAR(255) NOT NULL DEFAULT '',
  `classification` INT          NOT NULL DEFAULT 0,
  `type`           VARCHAR(8)   NOT NULL DEFAULT 'both',
  `pos`            INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `pos` (`pos`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_milters` (
  `milterid`       INT          NOT NULL AUTO_INCREMENT,
  `title`          VARCHAR(255) NOT NULL DEFAULT '',
  `hostname`       VARCHAR(255) NOT NULL DEFAULT '',
  `port`           INT          NOT NULL DEFAULT 0,
  `flags`          INT          NOT NULL DEFAULT 0,
  `default_action` INT          NOT NULL DEFAULT 0,
  `pos`            INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`milterid`),
  KEY `pos` (`pos`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

CREATE TABLE `vq60_krv_deliveryrules` (
  `deliveryruleid` INT          NOT NULL AUTO_INCREMENT,
  `mail_type`      INT          NOT NULL DEFAULT 0,
  `rule_subject`   INT          NOT NULL DEFAULT 0,
  `rule`           VARCHAR(255) NOT NULL DEFAULT '',
  `target`         INT          NOT NULL DEFAULT 0,
  `target_param`   VARCHAR(255) NOT NULL DEFAULT '',
  `flags`          INT          NOT NULL DEFAULT 0,
  `pos`            INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (`deliveryruleid`),
  KEY `pos` (`pos`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- Events for the webmail to process.
CREATE TABLE `vq60_krv_eventqueue` (
  `id`     INT NOT NULL AUTO_INCREMENT,
  `userid` INT NOT NULL DEFAULT 0,
  `type`   INT NOT NULL DEFAULT 0,
  `param1` INT NOT NULL DEFAULT 0,
  `param2` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- The parsed-message cache of IMAP FETCH: per message the ENVELOPE, BODY
-- and BODYSTRUCTURE forms, the root header block (NULL when too large),
-- where the root body begins, its size and lines.  `version` is the
-- parser's; a row of another version is made again.  A row goes with its
-- message by the foreign key, whoever deletes the message.
CREATE TABLE `vq60_krv_imapcache` (
  `mailid`        INT        NOT NULL,
  `userid`        INT        NOT NULL DEFAULT 0,
  `version`       INT        NOT NULL DEFAULT 0,
  `size`          BIGINT     NOT NULL DEFAULT 0,
  `body_offset`   BIGINT     NOT NULL DEFAULT 0,
  `body_size`     BIGINT     NOT NULL DEFAULT 0,
  `body_lines`    BIGINT     NOT NULL DEFAULT 0,
  `header`        MEDIUMBLOB NULL,
  `envelope`      MEDIUMBLOB NOT NULL,
  `body`          MEDIUMBLOB NOT NULL,
  `bodystructure` MEDIUMBLOB NOT NULL,
  PRIMARY KEY (`mailid`),
  CONSTRAINT `imapcache_mail` FOREIGN KEY (`mailid`) REFERENCES `vq60_mails` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=latin1;

-- The same for mailboxes on a storage node, keyed by user and the node's
-- message id.  No key can reach the node: the server sweeps the rows of
-- messages the node no longer lists.
CREATE TABLE `vq60_krv_imapcache_node` (
  `userid`        INT        NOT NULL,
  `mailid`        INT        NOT NULL,
  `version`       INT        NOT NULL DEFAULT 0,
  `size`          BIGINT     NOT NULL DEFAULT 0,
  `body_offset`   BIGINT     NOT NULL DEFAULT 0,
  `body_size`     BIGINT     NOT NULL DEFAULT 0,
  `body_lines`    BIGINT     NOT NULL DEFAULT 0,
  `header`        MEDIUMBLOB NULL,
  `envelope`      MEDIUMBLOB NOT NULL,
  `body`          MEDIUMBLOB NOT NULL,
  `bodystructure` MEDIUMBLOB NOT NULL,
  PRIMARY KEY (`userid`, `mailid`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;
