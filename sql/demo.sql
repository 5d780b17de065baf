-- Demo accounts and mail for the local run (loaded after schema.sql and
-- seed.sql).  This installation keeps message sources in the index rows
-- and in files, so the per-user blob store is switched off.
DROP TABLE IF EXISTS vq60_blobstate;

-- demo@example.test / demo, salted like every account of this database.
INSERT INTO vq60_users (id, email, passwort_salt, passwort, gruppe, locked, gesperrt)
VALUES (2, 'demo@example.test', 'demosalt', MD5(CONCAT(MD5('demo'), 'demosalt')), 1, 'no', 'no');
INSERT INTO vq60_aliase (`user`, email, type) VALUES (2, 'postmaster@example.test', 2);

INSERT INTO vq60_mails (userid, folder, betreff, von, an, body, size, fetched, flags) VALUES
 (1, 0, 'Welcome', 'postmaster@example.test', 'user@example.test',
  'From: postmaster@example.test\r\nTo: user@example.test\r\nSubject: Welcome\r\n\r\nWelcome to Korvane.\r\n', 0, UNIX_TIMESTAMP(), 1),
 (1, 0, 'Second message', 'demo@example.test', 'user@example.test',
  'From: demo@example.test\r\nTo: user@example.test\r\nSubject: Second message\r\n\r\nA line.\r\n.A line starting with a dot.\r\n', 0, UNIX_TIMESTAMP(), 1),
 (2, 0, 'Hello demo', 'user@example.test', 'demo@example.test',
  'From: user@example.test\r\nTo: demo@example.test\r\nSubject: Hello demo\r\n\r\nHi!\r\n', 0, UNIX_TIMESTAMP(), 1);
UPDATE vq60_mails SET size = LENGTH(body);
UPDATE vq60_users u SET mailspace_used = (SELECT COALESCE(SUM(size), 0) FROM vq60_mails m WHERE m.userid = u.id);
