-- The part of the Quarn server's metadata database "QuarnCore" that the
-- utility reads and updates, for the test MariaDB server. The server owns
-- the real schema; the tables and columns here are those the utility names,
-- with types that hold what the server writes into them.

CREATE DATABASE IF NOT EXISTS QuarnCore CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
USE QuarnCore;

-- One row per file or folder the agent uploaded metadata for; a volume's
-- root folder has the parent "root" and the volume's name.
CREATE TABLE IF NOT EXISTS core_metadata_journal (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  fileid VARCHAR(64) NOT NULL,
  name VARCHAR(1024) NOT NULL,
  metadata LONGTEXT,
  isfile TINYINT NOT NULL DEFAULT 0,
  parentid VARCHAR(64) NOT NULL,
  SOURCE VARCHAR(64),
  time DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  KEY by_parent (parentid, fileid),
  KEY by_fileid (fileid),
  KEY by_name (parentid, isfile, name(191), time)
);

-- Files the walks leave out. The server may leave a row without its file.
CREATE TABLE IF NOT EXISTS file_status_monitor (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  fileid VARCHAR(64) NULL,
  KEY by_fileid (fileid)
);

CREATE TABLE IF NOT EXISTS policy_tiers (
  id VARCHAR(64) NOT NULL PRIMARY KEY,
  agentid VARCHAR(64) NOT NULL,
  primaryvolume VARCHAR(256) NOT NULL,
  secondaryvolume VARCHAR(256) NOT NULL
);

CREATE TABLE IF NOT EXISTS policy_agents (
  id VARCHAR(64) NOT NULL PRIMARY KEY,
  fdn VARCHAR(1024) NOT NULL
);
