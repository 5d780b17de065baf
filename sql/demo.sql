-- Demo accounts for the local run (loaded after schema.sql and seed.sql).
-- demo@example.test / demo, salted like every account of this database.
INSERT INTO vq60_users (id, email, passwort_salt, passwort, gruppe, locked, gesperrt)
VALUES (2, 'demo@example.test', 'demosalt', MD5(CONCAT(MD5('demo'), 'demosalt')), 1, 'no', 'no');
INSERT INTO vq60_aliase (`user`, email, type) VALUES (2, 'postmaster@example.test', 2);
